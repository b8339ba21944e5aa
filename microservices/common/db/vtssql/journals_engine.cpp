// The engine journals: cloud accounts, agents, policies, tiers, run history
// and encrypt; their set-ups, clean-ups, triggers, views and counts.
#include "microservices/common/db/vtssql/journal_statements.h"
#include "microservices/common/db/vtssql/journal_steps.h"
#include "microservices/common/db/vtssql/journals.h"

namespace vyr::vtssql {

using internal::CloseStmt;
using internal::Fail;
using internal::IsMSSQL;
using internal::ManageIgnored;
using internal::ManageStep;
using internal::ManageTrigger;
using internal::ManageView;
using internal::PrepareStmt;
using internal::RunStep;

namespace {

// A trigger failure ends this set-up, as it does for the agents. The policy and tier set-ups
// ignore theirs.
error CloudAccountSetUp(SqlDB& store) {
  if (error err = RunStep(store, Step::kCloudAccountCreate, getCreatePolicyCloudAccountQuery(store.dbType))) return err;
  if (error err = ManageStep(store, Step::kCloudAccountTriggers, managePolicyCloudAccountTriggers)) return err;
  return PrepareStmt(store, Prepared::kCloudAccountDeleteById);
}

error AgentsSetUp(SqlDB& store) {
  if (error err = RunStep(store, Step::kAgentCreate, getCreatePolicyAgentQuery(store.dbType))) return err;
  // Runs at every start, also right after a fresh create, so the text has to succeed on a table
  // that already has the new columns. The same holds for the policy and tier upgrades.
  if (error err = RunStep(store, Step::kAgentAlter, getAlterPoliciesAgents(store.dbType))) return err;
  if (error err = ManageStep(store, Step::kAgentTriggers, managePolicyAgentTriggers)) return err;
  if (error err = PrepareStmt(store, Prepared::kAgentInsert)) return err;
  return PrepareStmt(store, Prepared::kAgentDeleteById);
}

error PolicySetUp(SqlDB& store) {
  if (error err = RunStep(store, Step::kPolicyCreate, getCreatePoliciesQuery(store.dbType))) return err;
  if (error err = RunStep(store, Step::kPolicyAlter, getAlterPoliciesQuery(store.dbType))) return err;
  // Unlike the create and the upgrade before it, a failure here does not keep the statements below
  // from being prepared.
  ManageIgnored(store, managePoliciesTriggers);
  if (error err = PrepareStmt(store, Prepared::kPolicyInsert)) return err;
  if (error err = PrepareStmt(store, Prepared::kPolicySoftDeleteById)) return err;
  return PrepareStmt(store, Prepared::kPolicyUpdateById);
}

// The tiers table refers to agents, cloud accounts and policies, and the view joins all three, so
// their set-ups have to run before this one.
error TiersSetUp(SqlDB& store) {
  if (error err = RunStep(store, Step::kTierCreate, getCreatePolicyTierQuery(store.dbType))) return err;
  if (error err = RunStep(store, Step::kTierAlter, getAlterPolicyTierQuery(store.dbType))) return err;
  ManageIgnored(store, managePolicyTierTriggers);
  // Has to follow the upgrade: the view shows isrecall, a column that an older tiers table gets
  // only in that step.
  if (error err = ManageStep(store, Step::kTierView, managePolicyTierView)) return err;
  return PrepareStmt(store, Prepared::kTierDeleteById);
}

// The upgrade is chosen by dialect and, on MySQL, by whether the key to the policies is there. The
// view and the five statements come after it, because they work on the upgraded table.
error RunHistorySetUp(SqlDB& store) {
  const bool s = IsMSSQL(store);
  if (error err = RunStep(store, Step::kRunHistoryCreate, getCreatePolicyRunHistoryQuery(store.dbType))) return err;
  if (s) {
    if (error err = RunStep(store, Step::kRunHistoryAlter, getAlterPolicyRunhistoryQuery(store.dbType))) return err;
  } else {
    // The foreign-key clause adds a key whether or not one is there (and
    // copies the table to do so): it runs only while there is none.
    auto keys = internal::Count<int64_t>(store, kRunHistoryPolicyKeyCountMySQL);
    // No rows is taken as no key. Another error ends the set-up under the upgrade's rule, since
    // guessing wrong could add a second key.
    if (!keys.ok() && !db::IsNoRows(keys.err)) return Fail(Rule(Step::kRunHistoryAlter), keys.err);
    // For example, an older table gives 0 and gets the upgrade with the key clause. The next start
    // counts 1 and takes the text without it, so the table is not copied again.
    const bool has_key = keys.ok() && keys.value > 0;
    const std::string upgrade = has_key ? std::string(kAlterPolicyRunhistoryWithoutKeyMySQL) : getAlterPolicyRunhistoryQuery(store.dbType);
    if (error err = RunStep(store, Step::kRunHistoryAlter, upgrade)) return err;
  }
  // The view lists policyid and the two estimate columns, which an older table lacks until the
  // upgrade has run.
  if (error err = ManageStep(store, Step::kRunHistoryView, managePolicyRunHistoryView)) return err;
  for (const Prepared id : {Prepared::kRunHistoryInsert, Prepared::kRunHistoryById, Prepared::kRunHistoryRunningOfTier,
                            Prepared::kRunHistoryStoppedOfTier, Prepared::kRunHistoryChangeStatus}) {
    // Statements prepared before a failure stay open in their slots until finiRunHistoryJournal
    // closes them.
    if (error err = PrepareStmt(store, id)) return err;
  }
  return nullptr;
}

}  // namespace

error managePolicyCloudAccountTriggers(db::DB& handle) { return ManageTrigger(handle, kCloudAccountTrigger); }
error managePolicyAgentTriggers(db::DB& handle) { return ManageTrigger(handle, kAgentTrigger); }
error managePoliciesTriggers(db::DB& handle) { return ManageTrigger(handle, kPoliciesTrigger); }
error managePolicyTierTriggers(db::DB& handle) { return ManageTrigger(handle, kTierTrigger); }
// Unlike the trigger wrappers, the view wrappers run a statement in both dialects, so they can
// fail on MySQL too.
error managePolicyTierView(db::DB& handle) { return ManageView(handle, kPolicyTierView); }
error managePolicyRunHistoryView(db::DB& handle) { return ManageView(handle, kPolicyRunHistoryView); }

// Makes three tables before preparing, and has no entry on the way out: a failure is logged by the
// failing step's own rule alone.
error SqlDB::initEncryptJournal() {
  if (error err = RunStep(*this, Step::kEncryptJournalCreate, getCreateEncryptJournalQuery(dbType))) return err;
  if (error err = RunStep(*this, Step::kEncryptPoolCreate, getCreateEncryptPoolQuery(dbType))) return err;
  if (error err = RunStep(*this, Step::kEncryptPolicyCreate, getCreateEncryptPolicyQuery(dbType))) return err;
  if (error err = PrepareStmt(*this, Prepared::kEncryptInsertKey)) return err;
  // Reached only when the insert-key statement is in its slot, which is why that id is prepared
  // apart from the loop below.
  internal::Log(kEncryptInsertKeyPrepared, nullptr);
  for (const Prepared id : {Prepared::kEncryptKeyById, Prepared::kEncryptCountOfKey, Prepared::kEncryptInsertPolicy,
                            Prepared::kEncryptUpdatePolicy, Prepared::kEncryptReadPolicy}) {
    if (error err = PrepareStmt(*this, id)) return err;
  }
  return nullptr;
}

// The set-up is an argument, so it has finished, and logged its failing step, before ExitEntry
// adds its own entry. One failure can therefore leave two entries.
error SqlDB::initCloudAccountJournal() { return internal::ExitEntry(kCloudAccountOnExit, CloudAccountSetUp(*this)); }

error SqlDB::initAgentsListJournal() { return internal::ExitEntry(kAgentOnExit, AgentsSetUp(*this)); }

error SqlDB::initPolicyJournal() { return internal::ExitEntry(kPolicyOnExit, PolicySetUp(*this)); }

error SqlDB::initTiersJournal() { return internal::ExitEntry(kTierOnExit, TiersSetUp(*this)); }

error SqlDB::initRunHistoryJournal() { return internal::ExitEntry(kRunHistoryOnExit, RunHistorySetUp(*this)); }

void SqlDB::finiCloudAccountJournal() { CloseStmt(*this, Prepared::kCloudAccountDeleteById); }

void SqlDB::finiAgentsListJournal() {
  CloseStmt(*this, Prepared::kAgentInsert);
  CloseStmt(*this, Prepared::kAgentDeleteById);
}

void SqlDB::finiPolicyJournal() {
  CloseStmt(*this, Prepared::kPolicyInsert);
  CloseStmt(*this, Prepared::kPolicySoftDeleteById);
  CloseStmt(*this, Prepared::kPolicyUpdateById);
}

// The counterpart of initTiersJournal, in spite of the different name.
void SqlDB::finiCloudTiersJournal() { CloseStmt(*this, Prepared::kTierDeleteById); }

void SqlDB::finiRunHistoryJournal() {
  for (const Prepared id : {Prepared::kRunHistoryInsert, Prepared::kRunHistoryById,
                            Prepared::kRunHistoryRunningOfTier, Prepared::kRunHistoryStoppedOfTier,
                            Prepared::kRunHistoryChangeStatus}) {
    CloseStmt(*this, id);
  }
}

void SqlDB::finiEncryptJournal() {
  // Six ids: the five of the set-up's loop and kEncryptInsertKey, which the set-up prepares on its
  // own.
  for (const Prepared id : {Prepared::kEncryptInsertKey, Prepared::kEncryptKeyById, Prepared::kEncryptCountOfKey,
                            Prepared::kEncryptInsertPolicy, Prepared::kEncryptUpdatePolicy,
                            Prepared::kEncryptReadPolicy}) {
    CloseStmt(*this, id);
  }
}

// The counts send their query straight to the pool instead of using a prepared slot, so they need
// an open handle but not a finished set-up.
Result<int64_t> GetPolicyCount(const SqlDB& handle) { return internal::Count<int64_t>(handle, kPolicyCountQuery); }

Result<int64_t> GetCountInRHist(const SqlDB& handle) { return internal::Count<int64_t>(handle, kRunHistoryCountQuery); }

// Forwards to the free function; without the qualifier the name would mean this member.
Result<int64_t> SqlDB::GetPolicyCount() const { return vtssql::GetPolicyCount(*this); }

Result<int64_t> SqlDB::GetCountInRHist() const { return vtssql::GetCountInRHist(*this); }

}  // namespace vyr::vtssql
