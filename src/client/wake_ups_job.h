// The former name of private_job_file.h, kept for engines built against it.
#pragma once

#include "client/private_job_file.h"

namespace tarvo::client {

using WakeUpsJob = PrivateJobFile;

inline void removeWakeUpsJob(PrivateJobFile& copy)
{
    removePrivateJobFile(copy);
}

}  // namespace tarvo::client
