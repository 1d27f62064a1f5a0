#include "platform/hive_file.h"
