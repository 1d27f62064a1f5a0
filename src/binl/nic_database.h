// The NIC driver database of the WIA_RIS assets and the answers to network-card queries (NCQ)
// that arrive on the proxyDHCP socket.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binl/ncq_message.h"

namespace quilo::binl {

// Loads the asset files of the WIA_RIS head directories below root (ris_count as the class scan
// counted them). 0 on success (the caller then lowers the BINL ready flag), -1 when the count
// is 0 or above 50, -2 when memory is short, -4 when an asset file cannot be loaded.
int load_driver_database(const std::string& root, const std::string& computer, int ris_count);

// Frees the database (after the ready flag went back to 1 and the answer threads are done).
void release_driver_database();

// The proxyDHCP hand-off: true when the datagram was a BINL message and is consumed.
bool offer_binl_datagram(int socket, const uint8_t* data, size_t length, const sockaddr_in& from);

// ---- The pieces, over explicit inputs (tests drive them without the service). ----

inline constexpr int kMaxDriverAssets = 50;
// Answer threads alive at once; an NCQ beyond them is dropped (RIS setup asks again).
inline constexpr int kMaxAnswerThreads = 16;

struct DriverAsset {
  std::string key;           // \\COMPUTER\WIA_RIS_SHARE\WIA_RIS\<head>, the OriSrc of its winnt.sif
  std::string asset_path;    // the head directory
  std::string platform_dir;  // "AMD64", "IA64" or "I386", the first present; empty when none
  std::vector<uint8_t> image;  // the asset file
};

struct DriverDatabase {
  std::vector<DriverAsset> assets;
};

// The table of load_driver_database into *db, with its return codes and log lines.
int build_driver_database(const std::string& root, const std::string& computer, int ris_count,
                          DriverDatabase* db);

// Takes one file out of a cabinet into dest, all or nothing (quilo::extract_cabinet_file in the
// program).
using CabinetExtractor = std::function<bool(const std::string& archive, std::string_view wanted,
                                            const std::string& dest)>;

// Makes sure asset_path\I386\<driver_file> exists: from the OEM NIC directory, else from the
// cabinets. 0 when it is there afterwards, -1 otherwise (logged). Two requests for the same
// file wait for each other: the second finds the first one's result.
int provide_driver_file(const DriverAsset& asset, const std::string& driver_file,
                        const CabinetExtractor& extract);

// The matched record of the query's asset, after its driver file was provided; logs the
// "Matching WIA_RIS data not found" line when no asset's key matches.
std::optional<DriverRecord> find_driver(const DriverDatabase& db, const NcqRequest& q,
                                        const KeepGoing& keep_going,
                                        const CabinetExtractor& extract);

// Answer threads alive now (tests watch it drain).
int live_answer_threads();

}  // namespace quilo::binl
