// The Infrastructure categories: "VYR-Infrastructure" (roles "standalone"
// and "infraHA") and "VYR Infrastructure Connections" (role "core"). Two
// tasks check the store, Kafka, the search engine and the database; the
// category, on the main task, takes their four reports in arrival order.
//
// The main task sets the addresses, points the store connection at them
// (ZK_URI), reads "dburi" and sets up the database trust before the tasks
// start; the tasks only read that state. Each task makes its own child
// records and sends each with the report of its item; the category adds the
// store child when its report arrives and the other three (search engine,
// Kafka, database) when the second task's last report arrives. A task that
// fails in any way still sends every report it owes (base::TaskGroup); the
// items it could not report stand as "Unhealthy" children.
//
// Category status: the worst of the reports ("Unhealthy" over "Partially
// Healthy" over anything else), whatever their arrival order. For "core",
// infrastructure nodes that are not enough ready add "VYR_InfraUnhealthy"
// and make a "Healthy" category "Partially Healthy"; they never lower an
// "Unhealthy" one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "tools/vyrdashboard/dashboard.h"

namespace vyr::vyrdashboard {

// The children, by the task that checks them.
inline constexpr char kZooKeeperService[] = "ZooKeeper Service";     // store task
inline constexpr char kElasticService[] = "Elastic Search Service";  // second task
inline constexpr char kKafkaService[] = "Kafka Service";             // second task
inline constexpr char kDatabaseService[] = "Database Service";       // second task

// The status of the database report when the role checks no database.
inline constexpr char kUnavailable[] = "Unavailable";

// One report of an infrastructure task.
struct InfraReport {
  enum class Task { kStore, kEsKafkaDb };
  Task task = Task::kStore;
  std::string status;  // the item's status word
  // The item's record; none for a skipped database check or an item the
  // task could not report. After sending, the task no longer touches it.
  std::shared_ptr<ServiceHealth> child;
  bool nodes_unhealthy = false;  // the second task's last report, role "core"
};

// The reports each task owes.
inline constexpr int kStoreReports = 1;
inline constexpr int kEsKafkaDbReports = 3;

// How bad a status word is: 2 "Unhealthy", 1 "Partially Healthy", else 0.
int StatusRank(std::string_view status);

// Turns the reports of one category, in arrival order, into its status and
// children. `with_database`: the role checks the database (not "infraHA").
class InfraReports {
 public:
  InfraReports(ServiceHealth& category, bool with_database)
      : category_(category), with_database_(with_database) {}

  void Take(InfraReport report);
  // After the last report: the nodes verdict of the second task.
  void Finish();

 private:
  void AddChild(const char* name);

  ServiceHealth& category_;
  const bool with_database_;
  int es_kafka_db_reports_ = 0;
  bool nodes_unhealthy_ = false;
  std::map<std::string, std::shared_ptr<ServiceHealth>> held_;  // by ServiceName
};

}  // namespace vyr::vyrdashboard
