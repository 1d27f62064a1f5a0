#include "platform/pe_resources.h"
