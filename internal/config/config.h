#pragma once

#include <string>

#include "service/config/app_config.h"

namespace internal::config {

using service::config::FieldKind;

struct OperationConfig {
  std::string Schema = "http";
  std::string Host = "127.0.0.1:10088";

  template <class V>
  void Visit(V& v) {
    v("Schema", Schema);
    v("Host", Host);
  }
};

struct ServiceConfig {
  int Timeout = 60;  // seconds of one scheduled reload; 0 means 60
  bool CloseLogWithService = false;
  bool CloseDriverInstruct = false;
  int Workers = 64;  // worker-pool threads for business calls; 0 means 64

  template <class V>
  void Visit(V& v) {
    v("Timeout", Timeout);
    v("CloseLogWithService", CloseLogWithService);
    v("CloseDriverInstruct", CloseDriverInstruct);
    v("Workers", Workers);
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

}  // namespace internal::config
