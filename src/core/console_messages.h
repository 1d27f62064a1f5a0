// The console link's message codes live with the link's wire side; services include them here.
#pragma once

#include "link/console_messages.h"
