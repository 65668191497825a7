/*
 * Holds the configuration as plain structs nested by value under AppConfig. To fill one, a Decoder
 * is passed to Visit, which hands it each listed name with a reference to the member; a nested
 * record is walked by its own Visit, and the key path grows with it, as in Server.HTTP.Port. A
 * missing or null key leaves the member untouched, so the initialisers here are the defaults.
 * Printing takes the same walk, so the order of calls in Visit is the order of the output. A
 * member left out of Visit is neither read nor printed.
 */
#pragma once

// The `App` block: configuration shared by the platform's services. Field
// names are the configuration keys (matched without regard to case) and the
// keys of the printed record. Each record lists its fields once, in Visit,
// which the decoder, the printer and the masker all walk.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace service::config {

// How a visitor treats a field. Secret fields are masked when printed.
enum class FieldKind { kPlain, kSecret };

struct EtcdConfig {
  // Given as a list or as one comma-separated text: "a:1, b:2" gives two entries. A value that is
  // present replaces the whole list instead of adding to it.
  std::vector<std::string> Endpoints;
  int DialTimeout = 0;  // seconds; 0 waits without limit
  std::string Username;
  std::string Password;

  // Not const, because the decoder writes through the references it is handed here.
  template <class V>
  void Visit(V& v) {
    v("Endpoints", Endpoints);
    v("DialTimeout", DialTimeout);
    v("Username", Username);
    // The kind matters to the printer only; the decoder ignores it. A password that is set prints
    // as the mask, while an empty one prints as empty, so an unset password can still be
    // recognised.
    v("Password", Password, FieldKind::kSecret);
  }
};

struct LogConfig {
  int Level = 0;
  std::string Format;
  std::string Output;
  std::string OutputFile;
  int MaxAge = 0;        // minutes
  int RotationTime = 0;  // minutes
  // 64 bits wide, so a size such as 4294967296 decodes; the same value for one of the int fields
  // is an error that names its key.
  int64_t RotationSize = 0;
  int RotationCount = 0;
  // Accepted, no effect.
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  std::string Hook;
  int HookMaxThread = 0;
  int HookMaxBuffer = 0;

  template <class V>
  void Visit(V& v) {
    v("Level", Level);
    v("Format", Format);
    v("Output", Output);
    v("OutputFile", OutputFile);
    v("MaxAge", MaxAge);
    v("RotationTime", RotationTime);
    v("RotationSize", RotationSize);
    v("RotationCount", RotationCount);
    v("EnableHook", EnableHook);
    v("HookLevels", HookLevels);
    v("Hook", Hook);
    v("HookMaxThread", HookMaxThread);
    v("HookMaxBuffer", HookMaxBuffer);
  }
};

struct MySQLConfig {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;

  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("User", User);
    v("Password", Password, FieldKind::kSecret);
    v("DBName", DBName);
    v("Parameters", Parameters);
  }
};

struct PostgresConfig {
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("User", User);
    v("Password", Password, FieldKind::kSecret);
    v("DBName", DBName);
    v("SSLMode", SSLMode);
  }
};

struct Sqlite3Config {
  std::string Path;

  template <class V>
  void Visit(V& v) {
    v("Path", Path);
  }
};

struct DBConfig {
  bool Debug = false;
  // The initialiser covers a missing key only. An explicit 0 is stored as 0, so treating it as 3
  // is left to the code that reads the field.
  int LogLevel = 3;  // 1 silent, 2 error, 3 warn, 4 info; 0 means 3
  std::string DBType;
  int MaxLifetime = 0;  // seconds; 0 unlimited
  int MaxOpenConns = 0;
  int MaxIdleConns = 0;
  // Accepted, no effect.
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  // The three database blocks are decoded independently of DBType, so a value of the wrong type in
  // an unused block still fails the whole decode, with a path such as DB.MySQL.Port.
  MySQLConfig MySQL;
  PostgresConfig Postgres;
  Sqlite3Config Sqlite3;

  template <class V>
  void Visit(V& v) {
    v("Debug", Debug);
    v("LogLevel", LogLevel);
    v("DBType", DBType);
    v("MaxLifetime", MaxLifetime);
    v("MaxOpenConns", MaxOpenConns);
    v("MaxIdleConns", MaxIdleConns);
    v("TablePrefix", TablePrefix);
    v("EnableAutoMigrate", EnableAutoMigrate);
    v("MySQL", MySQL);
    v("Postgres", Postgres);
    v("Sqlite3", Sqlite3);
  }
};

struct JWTAuthConfig {
  bool Enable = false;  // accepted, no effect
  // Kept when the key is missing or null; an explicit empty text replaces it with an empty one.
  std::string SigningMethod = "HS512";
  std::string SigningKey;
  int Expired = 0;       // seconds
  std::string Store;     // accepted, no effect
  std::string FilePath;  // accepted, no effect
  int RedisDB = 0;       // accepted, no effect
  std::string RedisPrefix;
  // Milliseconds a token check waits for the revocation store before it
  // answers as for an unreachable store; 0 or less means 1000.
  int RevocationTimeout = 1000;

  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("SigningMethod", SigningMethod);
    v("SigningKey", SigningKey, FieldKind::kSecret);
    v("Expired", Expired);
    v("Store", Store);
    v("FilePath", FilePath);
    v("RedisDB", RedisDB);
    v("RedisPrefix", RedisPrefix);
    v("RevocationTimeout", RevocationTimeout);
  }
};

struct RedisConfig {
  std::string Type;  // "cluster" (any case) or a single server
  std::vector<std::string> Addrs;
  std::string Password;
  int PoolSize = 0;

  template <class V>
  void Visit(V& v) {
    v("Type", Type);
    v("Addrs", Addrs);
    v("Password", Password, FieldKind::kSecret);
    v("PoolSize", PoolSize);
  }
};

struct HTTPServerConfig {
  std::string Host;
  int Port = 0;
  int Timeout = 0;  // seconds; 0 none
  // Accepted, no effect.
  std::string CertFile;
  std::string KeyFile;
  int ShutdownTimeout = 0;
  int64_t MaxContentLength = 0;
  int MaxLoggerLength = 0;

  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("Timeout", Timeout);
    v("CertFile", CertFile);
    v("KeyFile", KeyFile);
    v("ShutdownTimeout", ShutdownTimeout);
    v("MaxContentLength", MaxContentLength);
    v("MaxLoggerLength", MaxLoggerLength);
  }
};

struct GRPCServerConfig {
  std::string Host;
  int Port = 0;
  int Timeout = 0;  // seconds; 0 none
  int Limit = 16;   // MiB; 0 means 16

  template <class V>
  void Visit(V& v) {
    v("Host", Host);
    v("Port", Port);
    v("Timeout", Timeout);
    v("Limit", Limit);
  }
};

struct ServerConfig {
  // Unlike field names, the keys of this map keep their case. Decoding adds to the entries already
  // present or overwrites them, and a null item becomes an empty text. Being a std::map, it prints
  // sorted by key.
  std::map<std::string, std::string> Metadata;
  HTTPServerConfig HTTP;
  GRPCServerConfig GRPC;

  template <class V>
  void Visit(V& v) {
    v("Metadata", Metadata);
    v("HTTP", HTTP);
    v("GRPC", GRPC);
  }
};

// Used as a list element in AppConfig::Endpoints. Each decode starts from fresh elements, so
// nothing carries over from an earlier list; a null element gives a record with its defaults.
struct EndpointConfig {
  std::map<std::string, std::string> Metadata;
  std::string Host;

  template <class V>
  void Visit(V& v) {
    v("Metadata", Metadata);
    v("Host", Host);
  }
};

struct RootConfig {
  std::string UserName;

  template <class V>
  void Visit(V& v) {
    v("UserName", UserName);
  }
};

struct CORSConfig {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  int MaxAge = 0;  // seconds

  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("AllowOrigins", AllowOrigins);
    v("AllowMethods", AllowMethods);
    v("AllowHeaders", AllowHeaders);
    v("AllowCredentials", AllowCredentials);
    v("MaxAge", MaxAge);
  }
};

struct GZIPConfig {
  bool Enable = false;
  // Renaming the member alone changes nothing outside, but the text passed in Visit is both the
  // key looked up and the key printed, so it has to keep this spelling.
  std::vector<std::string> ExcludedExtentions;  // sic: the platform's key name
  std::vector<std::string> ExcludedPaths;

  template <class V>
  void Visit(V& v) {
    v("Enable", Enable);
    v("ExcludedExtentions", ExcludedExtentions);
    v("ExcludedPaths", ExcludedPaths);
  }
};

struct APIServiceConfig {
  std::map<std::string, std::string> Metadata;

  template <class V>
  void Visit(V& v) {
    v("Metadata", Metadata);
  }
};

struct APIConfig {
  std::map<std::string, std::string> Metadata;
  // Keyed by service name, case kept. An entry that already exists is decoded over, so members its
  // new map doesn't mention survive; a null entry is skipped and creates nothing.
  std::map<std::string, APIServiceConfig> Services;
  std::string Type;  // "tenant" or "project"
  std::string ProjectId;
  std::string AK;
  std::string SK;
  int Timeout = 120;  // seconds; 0 means 120

  template <class V>
  void Visit(V& v) {
    v("Metadata", Metadata);
    v("Services", Services);
    v("Type", Type);
    v("ProjectId", ProjectId);
    v("AK", AK);
    v("SK", SK, FieldKind::kSecret);
    v("Timeout", Timeout);
  }
};

struct AppConfig {
  std::string Version;  // accepted, no effect
  std::string ServerName;
  std::string RunMode = "debug";
  // From here on this member hides the struct of the same name inside AppConfig, which is why the
  // next member spells out its type with the namespace.
  std::string EtcdConfig;
  service::config::EtcdConfig Etcd;
  bool PrintConfig = false;
  bool Swagger = false;
  // Free-form: the value is copied whole, with no check of its shape. It has no field kinds, so
  // the printer decides what to mask from the key names inside it.
  nlohmann::json Platform;  // accepted, no effect
  LogConfig Log;
  DBConfig DB;
  JWTAuthConfig JWTAuth;
  RedisConfig Redis;
  ServerConfig Server;
  // A single map is accepted as a list of one; a list replaces the previous one as a whole.
  std::vector<EndpointConfig> Endpoints;
  std::string LocaleDir;
  RootConfig Root;
  CORSConfig CORS;
  GZIPConfig GZIP;
  APIConfig API;
  // Blocks accepted with no effect in this service; kept as given.
  nlohmann::json Captcha;
  // A block that is not given stays a JSON null and is printed as null.
  nlohmann::json Casbin;
  nlohmann::json RateLimiter;
  nlohmann::json Flow;
  nlohmann::json FileServer;
  nlohmann::json MQ;
  nlohmann::json TSDB;
  nlohmann::json Pprof;

  template <class V>
  void Visit(V& v) {
    // The first argument is the external key and the second the member. The visitor picks the
    // conversion by the member's type, so changing a type also changes which values are accepted.
    v("Version", Version);
    v("ServerName", ServerName);
    v("RunMode", RunMode);
    v("EtcdConfig", EtcdConfig);
    v("Etcd", Etcd);
    v("PrintConfig", PrintConfig);
    v("Swagger", Swagger);
    v("Platform", Platform);
    v("Log", Log);
    v("DB", DB);
    v("JWTAuth", JWTAuth);
    v("Redis", Redis);
    v("Server", Server);
    v("Endpoints", Endpoints);
    v("LocaleDir", LocaleDir);
    v("Root", Root);
    v("CORS", CORS);
    v("GZIP", GZIP);
    v("API", API);
    v("Captcha", Captcha);
    v("Casbin", Casbin);
    v("RateLimiter", RateLimiter);
    v("Flow", Flow);
    v("FileServer", FileServer);
    v("MQ", MQ);
    v("TSDB", TSDB);
    v("Pprof", Pprof);
  }
};

}  // namespace service::config
