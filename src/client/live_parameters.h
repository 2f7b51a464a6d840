// The former name of chain_parameters.h, kept for engines built against it.
#pragma once

#include "client/chain_parameters.h"
