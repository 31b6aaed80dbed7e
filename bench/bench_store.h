// A settings store of its own for a benchmark program: a fresh folder under
// the temporary folder holding the hive, an object namespace of its own and
// the focus Instance001; the connections are closed and the folder removed
// when it goes. Programs fill it in their own constructors.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os/registry.h"
#include "platform/os/settings.h"
#include "platform/zbfocus/zbpi_focus.h"

namespace zbbench {

class TempStore {
 public:
  // `name` prefixes the folder and the object namespace.
  explicit TempStore(const std::string& name) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    file_ = dir_ + "/registry.db";
    setenv("SOLMIRA_REGISTRY", file_.c_str(), 1);
    setenv("SOLMIRA_OBJECTS", (name + std::to_string(getpid())).c_str(), 1);
    zb::os::NoteEnvironmentChanged();  // the store resolves its file again
    ZBPI_Focus::setFocus("Instance001");
  }
  ~TempStore() {
    zb::os::RegCloseThreadConnections();
    std::filesystem::remove_all(dir_);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

}  // namespace zbbench
