/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/toolversion.h"

#include "revision.h"

namespace chihost {

const char* toolVersion()
{
    return CHI_NODE_HOST_VERSION;
}

} /* namespace chihost */
