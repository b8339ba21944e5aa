// The engine journals: cloud accounts, agents, policies, tiers, run history
// and encrypt; their set-ups, clean-ups, triggers, views and counts.
#include "microservices/common/db/vtssql/journal_statements.h"
#include "microservices/common/db/vtssql/journal_steps.h"
#include "microservices/common/db/vtssql/journals.h"

namespace vyr::vtssql {

using internal::CloseStmt;
using internal::Fail;
using internal::IsMSSQL;
using internal::PrepareStmt;
using internal::RunStep;
using internal::WithExitEntry;

namespace {

error ManageTrigger(db::DB& handle, const TriggerRow& trigger) {
  if (!IsMSSQL(handle)) return nullptr;
  return internal::RunAll(handle, {trigger.drop, trigger.create});
}

error ManageView(db::DB& handle, const ViewRow& view) {
  if (!IsMSSQL(handle)) return internal::RunAll(handle, {view.replace_mysql});
  return internal::RunAll(handle, {view.drop_mssql, view.create_mssql});
}

// A manage operation as a step: its error ends as `step`'s rule says.
error ManageStep(SqlDB& handle, Step step, error (*manage)(db::DB&)) {
  if (!handle.db) return Fail(Rule(step), NewError("sql: database is closed"));
  if (error err = manage(*handle.db)) return Fail(Rule(step), err);
  return nullptr;
}

// A manage operation whose failure the set-up does not mind.
void ManageIgnored(SqlDB& handle, error (*manage)(db::DB&)) {
  if (handle.db) (void)manage(*handle.db);
}

}  // namespace

error managePolicyCloudAccountTriggers(db::DB& handle) { return ManageTrigger(handle, kCloudAccountTrigger); }
error managePolicyAgentTriggers(db::DB& handle) { return ManageTrigger(handle, kAgentTrigger); }
error managePoliciesTriggers(db::DB& handle) { return ManageTrigger(handle, kPoliciesTrigger); }
error managePolicyTierTriggers(db::DB& handle) { return ManageTrigger(handle, kTierTrigger); }
error managePolicyTierView(db::DB& handle) { return ManageView(handle, kPolicyTierView); }
error managePolicyRunHistoryView(db::DB& handle) { return ManageView(handle, kPolicyRunHistoryView); }

error SqlDB::initCloudAccountJournal() {
  return WithExitEntry(kCloudAccountOnExit, [this]() -> error {
    const bool s = IsMSSQL(*this);
    if (error err = RunStep(*this, Step::kCloudAccountCreate, kCreatePolicyCloudAccount.For(s))) return err;
    if (error err = ManageStep(*this, Step::kCloudAccountTriggers, managePolicyCloudAccountTriggers)) return err;
    return PrepareStmt(*this, Prepared::kCloudAccountDeleteById);
  });
}

error SqlDB::initAgentsListJournal() {
  return WithExitEntry(kAgentOnExit, [this]() -> error {
    const bool s = IsMSSQL(*this);
    if (error err = RunStep(*this, Step::kAgentCreate, kCreatePolicyAgent.For(s))) return err;
    if (error err = RunStep(*this, Step::kAgentAlter, kAlterPoliciesAgents.For(s))) return err;
    if (error err = ManageStep(*this, Step::kAgentTriggers, managePolicyAgentTriggers)) return err;
    if (error err = PrepareStmt(*this, Prepared::kAgentInsert)) return err;
    return PrepareStmt(*this, Prepared::kAgentDeleteById);
  });
}

error SqlDB::initPolicyJournal() {
  return WithExitEntry(kPolicyOnExit, [this]() -> error {
    const bool s = IsMSSQL(*this);
    if (error err = RunStep(*this, Step::kPolicyCreate, kCreatePolicies.For(s))) return err;
    if (error err = RunStep(*this, Step::kPolicyAlter, kAlterPolicies.For(s))) return err;
    ManageIgnored(*this, managePoliciesTriggers);
    for (const Prepared id : {Prepared::kPolicyInsert, Prepared::kPolicySoftDeleteById, Prepared::kPolicyUpdateById}) {
      if (error err = PrepareStmt(*this, id)) return err;
    }
    return nullptr;
  });
}

error SqlDB::initTiersJournal() {
  return WithExitEntry(kTierOnExit, [this]() -> error {
    const bool s = IsMSSQL(*this);
    if (error err = RunStep(*this, Step::kTierCreate, kCreatePolicyTier.For(s))) return err;
    if (error err = RunStep(*this, Step::kTierAlter, kAlterPolicyTier.For(s))) return err;
    ManageIgnored(*this, managePolicyTierTriggers);
    if (error err = ManageStep(*this, Step::kTierView, managePolicyTierView)) return err;
    return PrepareStmt(*this, Prepared::kTierDeleteById);
  });
}

error SqlDB::initRunHistoryJournal() {
  return WithExitEntry(kRunHistoryOnExit, [this]() -> error {
    const bool s = IsMSSQL(*this);
    if (error err = RunStep(*this, Step::kRunHistoryCreate, kCreatePolicyRunHistory.For(s))) return err;
    if (s) {
      if (error err = RunStep(*this, Step::kRunHistoryAlter, kAlterPolicyRunhistory.mssql)) return err;
    } else {
      // The foreign-key clause adds a key whether or not one is there (and
      // copies the table to do so): it runs only while there is none.
      auto keys = internal::Count<int64_t>(*this, kRunHistoryPolicyKeyCountMySQL);
      if (!keys.ok() && !db::IsNoRows(keys.err)) return Fail(Rule(Step::kRunHistoryAlter), keys.err);
      const bool has_key = keys.ok() && keys.value > 0;
      const std::string_view upgrade = has_key ? kAlterPolicyRunhistoryWithoutKeyMySQL : kAlterPolicyRunhistory.mysql;
      if (error err = RunStep(*this, Step::kRunHistoryAlter, upgrade)) return err;
    }
    if (error err = ManageStep(*this, Step::kRunHistoryView, managePolicyRunHistoryView)) return err;
    for (const Prepared id : {Prepared::kRunHistoryInsert, Prepared::kRunHistoryById,
                              Prepared::kRunHistoryRunningOfTier, Prepared::kRunHistoryStoppedOfTier,
                              Prepared::kRunHistoryChangeStatus}) {
      if (error err = PrepareStmt(*this, id)) return err;
    }
    return nullptr;
  });
}

error SqlDB::initEncryptJournal() {
  const bool s = IsMSSQL(*this);
  if (error err = RunStep(*this, Step::kEncryptJournalCreate, kCreateEncryptJournal.For(s))) return err;
  if (error err = RunStep(*this, Step::kEncryptPoolCreate, kCreateEncryptPool.For(s))) return err;
  if (error err = RunStep(*this, Step::kEncryptPolicyCreate, kCreateEncryptPolicy.For(s))) return err;
  if (error err = PrepareStmt(*this, Prepared::kEncryptInsertKey)) return err;
  internal::Log(kEncryptInsertKeyPrepared, nullptr);
  for (const Prepared id : {Prepared::kEncryptKeyById, Prepared::kEncryptCountOfKey, Prepared::kEncryptInsertPolicy,
                            Prepared::kEncryptUpdatePolicy, Prepared::kEncryptReadPolicy}) {
    if (error err = PrepareStmt(*this, id)) return err;
  }
  return nullptr;
}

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

void SqlDB::finiCloudTiersJournal() { CloseStmt(*this, Prepared::kTierDeleteById); }

void SqlDB::finiRunHistoryJournal() {
  for (const Prepared id : {Prepared::kRunHistoryInsert, Prepared::kRunHistoryById,
                            Prepared::kRunHistoryRunningOfTier, Prepared::kRunHistoryStoppedOfTier,
                            Prepared::kRunHistoryChangeStatus}) {
    CloseStmt(*this, id);
  }
}

void SqlDB::finiEncryptJournal() {
  for (const Prepared id : {Prepared::kEncryptInsertKey, Prepared::kEncryptKeyById, Prepared::kEncryptCountOfKey,
                            Prepared::kEncryptInsertPolicy, Prepared::kEncryptUpdatePolicy,
                            Prepared::kEncryptReadPolicy}) {
    CloseStmt(*this, id);
  }
}

Result<int64_t> GetPolicyCount(const SqlDB& handle) { return internal::Count<int64_t>(handle, kPolicyCountQuery); }

Result<int64_t> GetCountInRHist(const SqlDB& handle) { return internal::Count<int64_t>(handle, kRunHistoryCountQuery); }

}  // namespace vyr::vtssql
