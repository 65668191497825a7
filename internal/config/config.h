#pragma once

#include <string>

#include "service/config/app_config.h"
#include "service/errors/result.h"

namespace internal::config {

using service::config::FieldKind;

struct OperationConfig {
  std::string Schema = "http";
  std::string Host = "127.0.0.1:10088";
  // Signs the requests to the operation service: PEM text of an RSA private
  // key (PKCS#1), or "@" and the path of a file holding it. No default.
  std::string PrivateKey;

  template <class V>
  void Visit(V& v) {
    v("Schema", Schema);
    v("Host", Host);
    v("PrivateKey", PrivateKey, FieldKind::kSecret);
  }
};

struct ServiceConfig {
  int Timeout = 60;  // seconds of one scheduled reload; 0 means 60
  bool CloseLogWithService = false;
  bool CloseDriverInstruct = false;
  int Workers = 64;          // worker-pool threads for business calls; 0 means 64
  int ReplyTimeout = 60;     // seconds a driver request waits without caller deadline; 0 means 60
  int BodyLimit = 16;        // MiB of one HTTP request body; larger ones get 413; 0 means 16
  int DriverWaits = 4096;    // driver exchanges waiting for a reply at once; 0 means 4096
  int BodyMemory = 64;       // MiB of HTTP request bodies held at once; 0 means 64
  int ScriptTimeout = 1000;  // milliseconds of one script call; 0 means 1000
  int ScriptMemory = 64;     // MiB of engine heap per script environment; 0 means 64
  int FlowWorkers = 16;      // threads running flow triggers of driver events; 0 means 16
  int BatchParallel = 128;   // commands of background batches running at once; 0 means 128
  int ScriptEnvironments = 256;  // script environments kept at once; 0 means 256
  int ScriptCacheMemory = 256;   // MiB all kept script environments may hold; 0 means 256
  int RetryLimit = 10;           // a command's `retry` above this is cut to it; 0 means 10
  int DriverMessageLimit = 4;    // MiB of one message sent to a driver; 0 means 4
  int UnaryMemory = 64;          // MiB of drivers' unary requests held at once; 0 means 64
  int EventDataLimit = 1024;     // KiB of one stored event's data; 0 means 1024
  // Operation logs waiting in the database for the platform; 0 (or less): none
  // wait, each is written on the request path.
  int OperationOutbox = 100000;
  // File of the command attempts in flight; empty: not kept.
  std::string AttemptJournal = "./var/attempts.journal";
  // "host:port" of the listener serving /metrics, /healthz and /readyz,
  // apart from the API port and without a token; empty: no listener.
  std::string MetricsAddress = "127.0.0.1:9464";
  // Join the hubs that share this etcd prefix and database as one service.
  bool Cluster = false;
  // This hub's id in the cluster; empty: a random one made at start.
  std::string HubId;
  // "host:port" other hubs reach this hub's relay at (its gRPC port); empty:
  // the gRPC host (127.0.0.1 when it listens on every address) and port.
  std::string RelayAddress;
  // Secret the hubs share to admit each other's relay calls; empty: derived
  // from App.JWTAuth.SigningKey, which every hub of a cluster shares too.
  std::string RelaySecret;
  // Seconds a hub's keys outlive it after it stops renewing them; 0 means 10.
  int ClusterLeaseTTL = 10;

  template <class V>
  void Visit(V& v) {
    v("Timeout", Timeout);
    v("CloseLogWithService", CloseLogWithService);
    v("CloseDriverInstruct", CloseDriverInstruct);
    v("Workers", Workers);
    v("ReplyTimeout", ReplyTimeout);
    v("BodyLimit", BodyLimit);
    v("DriverWaits", DriverWaits);
    v("BodyMemory", BodyMemory);
    v("FlowWorkers", FlowWorkers);
    v("BatchParallel", BatchParallel);
    v("ScriptTimeout", ScriptTimeout);
    v("ScriptMemory", ScriptMemory);
    v("ScriptEnvironments", ScriptEnvironments);
    v("ScriptCacheMemory", ScriptCacheMemory);
    v("RetryLimit", RetryLimit);
    v("DriverMessageLimit", DriverMessageLimit);
    v("UnaryMemory", UnaryMemory);
    v("EventDataLimit", EventDataLimit);
    v("OperationOutbox", OperationOutbox);
    v("AttemptJournal", AttemptJournal);
    v("MetricsAddress", MetricsAddress);
    v("Cluster", Cluster);
    v("HubId", HubId);
    v("RelayAddress", RelayAddress);
    v("RelaySecret", RelaySecret, FieldKind::kSecret);
    v("ClusterLeaseTTL", ClusterLeaseTTL);
  }
};

struct Config {
  service::config::AppConfig App;
  OperationConfig Operation;
  ServiceConfig Service;

  template <class V>
  void Visit(V& v) {
    v("App", App);
    v("Operation", Operation);
    v("Service", Service);
  }
};

// The process-wide configuration record: defaults until loaded, read-only
// afterwards.
const Config& C();

// Loads the configuration from `path` (a file or a folder of files), the
// process environment and, when `App.Etcd.Endpoints` is set, the entries in
// etcd under `App.EtcdConfig`, into C(). C() is left unchanged on error.
service::Status Load(const std::string& path);

// Load, once per process (later calls do nothing); on error logs it, writes
// it to standard error and exits with status 1.
void MustLoad(const std::string& path);

// When App.PrintConfig is set, writes C() to standard output as JSON indented
// one space per level, secrets masked.
void PrintWithJSON();

// For tests: C() back to defaults, the loaded values forgotten and MustLoad
// armed again; or C() replaced by `cfg`.
void ResetForTesting();
void SetForTesting(const Config& cfg);

}  // namespace internal::config
