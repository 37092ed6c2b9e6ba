/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The test host's bounds-checked fill. The node library binds memset_s to
 * the executable's definition, as it binds the log sinks; it forwards to the
 * real library unless a FillFailure is alive.
 */
#pragma once

namespace nodetest {

/* While it lives, every bounds-checked fill writes nothing and fails; counts the calls. */
class FillFailure {
public:
    FillFailure();
    ~FillFailure();
    FillFailure(const FillFailure&)            = delete;
    FillFailure& operator=(const FillFailure&) = delete;

    unsigned calls() const;
};

} /* namespace nodetest */
