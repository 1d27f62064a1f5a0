// (filled in)
#pragma once
