// Registry hive files: an empty hive written byte for byte (header, one bin, root key cell,
// security cell, free cell), and a small owner of a libhivex handle to add keys and values.
#pragma once

namespace quilo {}  // filled in with the hive writer
