#include "platform/inf_file.h"
