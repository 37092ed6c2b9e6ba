/* SPDX-License-Identifier: Apache-2.0 */
#include "crashreport.h"

#include <csignal>
#include <cstring>
#include <initializer_list>
#include <unistd.h>

namespace chisim {
namespace {

/* Read by the handler only; plain stores suffice on the one thread that calls the node. */
volatile const char*  g_callback    = nullptr;
volatile uint64_t     g_frameNumber = 0;
volatile uint32_t     g_call        = 0;

void put(char* buffer, size_t& used, size_t capacity, const char* text)
{
    while (*text != '\0' && used + 1 < capacity) {
        buffer[used++] = *text++;
    }
}

void putNumber(char* buffer, size_t& used, size_t capacity, uint64_t value)
{
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0 && used + 1 < capacity) {
        buffer[used++] = digits[--n];
    }
}

void onFatalSignal(int signal)
{
    char   line[256];
    size_t used = 0;
    put(line, used, sizeof(line), "chi-node-host: fatal signal ");
    putNumber(line, used, sizeof(line), static_cast<uint64_t>(signal));
    const char* callback = const_cast<const char*>(g_callback);
    if (callback != nullptr) {
        put(line, used, sizeof(line), " inside the node's ");
        put(line, used, sizeof(line), callback);
        if (g_call != 0) {
            put(line, used, sizeof(line), ", frame ");
            putNumber(line, used, sizeof(line), g_frameNumber);
            put(line, used, sizeof(line), ", call ");
            putNumber(line, used, sizeof(line), g_call);
        }
    } else {
        put(line, used, sizeof(line), " in the host, outside any node callback");
    }
    line[used++] = '\n';
    (void)!write(STDERR_FILENO, line, used);

    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} /* namespace */

void installCrashReport()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int signal : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT }) {
        sigaction(signal, &action, nullptr);
    }
}

NodeCallScope::NodeCallScope(const char* callback, uint64_t frameNumber, uint32_t call)
{
    g_frameNumber = frameNumber;
    g_call        = call;
    g_callback    = callback;
}

NodeCallScope::~NodeCallScope()
{
    g_callback = nullptr;
}

} /* namespace chisim */
