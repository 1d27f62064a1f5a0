#include "binl/smb_messages.h"
