// The FTP service thread (slot "FTP"): builds the server from the settings and keeps it until
// the slot is stopped.
#pragma once

#include <string>

#include "records/global_settings.h"

namespace quilo {

void ftpd_thread();

namespace ftp {
// A root setting as a directory: relative names are taken below the working directory.
std::string root_directory(const std::string& setting, const std::string& working_directory);
}  // namespace ftp

}  // namespace quilo
