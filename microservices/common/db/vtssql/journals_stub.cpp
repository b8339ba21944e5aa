// Stand-ins for the journals' set-ups and clean-ups, so that the store
// links on its own: each set-up succeeds and does nothing. Replaced by the
// journals' own definitions.
#include "microservices/common/db/vtssql/journals.h"
#include "microservices/common/db/vtssql/vtssql.h"

namespace vyr::vtssql {

error SqlDB::initCloudAccountJournal() { return nullptr; }
error SqlDB::initAgentsListJournal() { return nullptr; }
error SqlDB::initPolicyJournal() { return nullptr; }
error SqlDB::initTiersJournal() { return nullptr; }
error SqlDB::initRunHistoryJournal() { return nullptr; }
error SqlDB::initEncryptJournal() { return nullptr; }
error SqlDB::initObjectJournal() { return nullptr; }
error SqlDB::initChunkJournal() { return nullptr; }
error SqlDB::initFileJournal() { return nullptr; }
error SqlDB::initMetadataJournal() { return nullptr; }
void SqlDB::finiCloudAccountJournal() {}
void SqlDB::finiAgentsListJournal() {}
void SqlDB::finiPolicyJournal() {}
void SqlDB::finiCloudTiersJournal() {}
void SqlDB::finiRunHistoryJournal() {}
void SqlDB::finiEncryptJournal() {}
void SqlDB::finiObjectJournal() {}
void SqlDB::finiChunkJournal() {}
void SqlDB::finiFileJournal() {}
void SqlDB::finiMetadataJournal() {}

}  // namespace vyr::vtssql
