// The core journals: objects, chunks, files and metadata; their set-ups,
// clean-ups, triggers, indexes and the file journal's count.
#include "microservices/common/db/vtssql/journal_statements.h"
#include "microservices/common/db/vtssql/journal_steps.h"
#include "microservices/common/db/vtssql/journals.h"

namespace vyr::vtssql {

using internal::CloseStmt;
using internal::Fail;
using internal::IsMSSQL;
using internal::ManageIgnored;
using internal::ManageIndexes;
using internal::ManageStep;
using internal::ManageTrigger;
using internal::PrepareStmt;
using internal::RunStep;

namespace {

// Kept apart from initMetadataJournal so that every return below passes through ExitEntry. The
// table comes first because the trigger and the statements refer to it.
error MetadataSetUp(SqlDB& store) {
  if (error err = RunStep(store, Step::kMetadataCreate, getCreateCoreMetadataJournalQuery(store.dbType))) return err;
  ManageIgnored(store, manageCoreMetadataJournalTriggers);
  for (const Prepared id : {Prepared::kMetadataInsert, Prepared::kMetadataOfFile, Prepared::kMetadataUpdate,
                            Prepared::kMetadataNameOfFile}) {
    if (error err = PrepareStmt(store, id)) return err;
  }
  return nullptr;
}

}  // namespace

// These wrappers give the trigger and index tables the plain function signature that ManageStep
// and ManageIgnored take as a pointer.
error manageCoreChunkTriggers(db::DB& handle) { return ManageTrigger(handle, kChunkTrigger); }
error manageCoreMetadataJournalTriggers(db::DB& handle) { return ManageTrigger(handle, kMetadataTrigger); }
error manageObjectIndexes(db::DB& handle) { return ManageIndexes(handle, kObjectIndexesMSSQL); }
error manageFileIndexes(db::DB& handle) { return ManageIndexes(handle, kFileIndexesMSSQL); }

error SqlDB::initObjectJournal() {
  if (error err = RunStep(*this, Step::kObjectCreate, getCreateCoreObjJournalQuery(dbType))) return err;
  // For SQL Server this text is empty, so RunStep returns at once and the set-up moves on to the
  // indexes.
  if (error err = RunStep(*this, Step::kObjectAlter, getAlterCoreObjJournalQuery(dbType))) return err;
  // On MySQL the operation runs no statement, but ManageStep still fails the set-up when the
  // handle holds no pool.
  if (error err = ManageStep(*this, Step::kObjectIndexes, manageObjectIndexes)) return err;
  return PrepareStmt(*this, Prepared::kObjectTargetBucket);
}

error SqlDB::initChunkJournal() {
  if (error err = RunStep(*this, Step::kChunkCreate, getCreateCoreChunkJournalQuery(dbType))) return err;
  // A trigger that cannot be made is neither logged nor returned here, and the set-up goes on to
  // the statements.
  ManageIgnored(*this, manageCoreChunkTriggers);
  if (error err = PrepareStmt(*this, Prepared::kChunkObject)) return err;
  return PrepareStmt(*this, Prepared::kChunkObjectUtc);
}

error SqlDB::initFileJournal() {
  const bool s = IsMSSQL(*this);
  // This step also proves that the pool is there: RunStep fails on a closed handle, so the lookup
  // below can use db directly.
  if (error err = RunStep(*this, Step::kFileCreate, getCreateCoreFileJournalQuery(dbType))) return err;

  // A foreign key of an earlier schema that deletes file rows with their
  // chunk is replaced by the plain one; one key per start.
  const std::string_view lookup = kFileJournalCascadeLookup.For(s);
  auto found = db->QueryRow(lookup);
  // No rows is the normal answer on an up-to-date schema and skips the replacement. Any other
  // error ends the set-up, because it leaves open whether a cascading key exists.
  if (!found.ok() && !db::IsNoRows(found.err)) return Fail(Rule(Step::kFileCascadeLookup), found.err, lookup);
  if (found.ok()) {
    auto name = found.value.Text(0);
    if (!name.ok()) return Fail(Rule(Step::kFileCascadeLookup), name.err, lookup);
    // Written before the replacement is tried, so the log names the key even when that step fails.
    internal::Log(kFileCascadeFound, nullptr, name.value);
    // Drop and put-back in one step: a failure leaves the old key in place.
    const std::string replace = FileJournalKeyReplacement(name.value, s);
    if (error err = RunStep(*this, Step::kFileCascadeReplace, replace)) return err;
  }

  // Fails once the column has its new name, at every later start.
  (void)RunStep(*this, Step::kFileOffsetRename, getAlterCoreFileJournalOffsetQuery(dbType));

  if (error err = ManageStep(*this, Step::kFileIndexes, manageFileIndexes)) return err;
  if (error err = RunStep(*this, Step::kFileMonitorCreate, getCreateCoreFileMonitorQuery(dbType))) return err;
  // Prepared last, against the tables as the steps above have left them.
  if (error err = PrepareStmt(*this, Prepared::kFileChunks)) return err;
  return PrepareStmt(*this, Prepared::kFileTime);
}

error SqlDB::initMetadataJournal() { return internal::ExitEntry(kMetadataOnExit, MetadataSetUp(*this)); }

// The clean-ups close prepared statements and leave the tables alone, so the next start finds the
// schema in place.
void SqlDB::finiObjectJournal() { CloseStmt(*this, Prepared::kObjectTargetBucket); }

void SqlDB::finiChunkJournal() {
  CloseStmt(*this, Prepared::kChunkObject);
  CloseStmt(*this, Prepared::kChunkObjectUtc);
}

void SqlDB::finiFileJournal() {
  CloseStmt(*this, Prepared::kFileChunks);
  CloseStmt(*this, Prepared::kFileTime);
}

void SqlDB::finiMetadataJournal() {
  // The same four ids as in MetadataSetUp. An id added there must be added here too, or its
  // statement is still open after the clean-up.
  for (const Prepared id : {Prepared::kMetadataInsert, Prepared::kMetadataOfFile, Prepared::kMetadataUpdate,
                            Prepared::kMetadataNameOfFile}) {
    CloseStmt(*this, id);
  }
}

// Count reads a signed 64-bit value and casts it. A row count is not negative, so the cast keeps
// its value.
Result<uint64_t> GetCountFromFileJournal(const SqlDB& handle) {
  return internal::Count<uint64_t>(handle, kFileJournalCountQuery);
}

// The qualified name is needed: inside the class the plain name finds this member, which takes no
// argument.
Result<uint64_t> SqlDB::GetCountFromFileJournal() const { return vtssql::GetCountFromFileJournal(*this); }

}  // namespace vyr::vtssql
