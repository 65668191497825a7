#pragma once

// Files of the API page compiled into the binary (generated at build time).

#include <string_view>
#include <vector>

namespace internal::swagger {

struct EmbeddedFile {
  std::string_view name;  // file name, e.g. "swagger-ui.css"
  std::string_view data;  // points into the binary's read-only data
};

std::vector<EmbeddedFile> EmbeddedFiles();

}  // namespace internal::swagger
