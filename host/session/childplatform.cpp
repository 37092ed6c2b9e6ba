/* SPDX-License-Identifier: Apache-2.0 */
#include "host/session/childplatform.h"

namespace chisim {

ChildPlatform* ChildPlatform::g_self = nullptr;

} /* namespace chisim */
