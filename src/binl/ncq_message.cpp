#include "binl/ncq_message.h"
