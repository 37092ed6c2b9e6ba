/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A small well-behaved node, built once per fault with one FAULT_* switch, so
 * that each faulty build breaks exactly one promise of the platform contract.
 */
#include <cstring>
#include <new>
#include <unistd.h>
#if defined(FAULT_WRITES_FDS) || defined(FAULT_CLOSES_FDS) || defined(FAULT_FORKS) || defined(FAULT_THREAD_OUTLIVES) || \
    defined(FAULT_SEGV_HANDLER) || defined(FAULT_ALLOCATES) || defined(FAULT_NONE_TIDY_HELPERS) ||                   \
    defined(FAULT_KEEPS_DESCRIPTOR) || defined(FAULT_IGNORES_SIGPIPE) || defined(HABIT_SIGPIPE_DEFAULT) ||           \
    defined(FAULT_ZEROS_INTO_FDS) || defined(FAULT_SIGNALS_HOST) || defined(HABIT_CONSTRUCTOR_HELPERS) ||           \
    defined(FAULT_CONSTRUCTOR_THREAD) || defined(FAULT_REFUSED_ALLOCATION) || defined(FAULT_CLONE_PARENT_SETSID) ||  \
    defined(FAULT_OWN_STD_DESCRIPTORS) || defined(FAULT_LOWERS_NOFILE) || defined(FAULT_UNDUMPABLE) ||              \
    defined(FAULT_THREAD_REPLACED) || defined(HABIT_CONSTRUCTOR_PROCESS) || defined(FAULT_DESCRIPTOR_ABOVE_LIMIT) || \
    defined(FAULT_KEEPS_STREAM)
#include <atomic>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#endif

#include "chi/chinode.h"

/* Nodes with a frame size per instance, which they write back into a payload of every request. */
#if defined(FAULT_SHARED_FRAME_SIZE) || defined(FAULT_SHARED_CURRENT) || defined(HABIT_FRAME_STATE) || \
    defined(HABIT_SERIALIZED) || defined(FAULT_WRITES_BACK_OWN_BUFFER)
#define FRAME_STATE 1
#include <mutex>
#endif
#if defined(FAULT_MAPS) || defined(FAULT_REFUSED_CREATE_MAPS) || defined(FAULT_CLONE_PARENT_SETSID)
#include <sys/mman.h>
#endif
#if defined(FAULT_REFUSED_CREATE_SHMAT)
#include <sys/shm.h>
#endif
#if defined(FAULT_REFUSED_CREATE_RESIDENT)
#include <sys/mman.h>
#include <sys/syscall.h>
#endif
#if defined(FAULT_REALLOC)
#include <cstdlib>
#endif
#if defined(FAULT_THREAD_ALLOC)
#include <condition_variable>
#include <mutex>
#include <thread>
#endif
#if defined(HABIT_LOGS)
#include "chi/chilog.h"
#endif
#if defined(HABIT_CACHE_128)
#define CACHED_CROPS 128
#elif defined(HABIT_CACHE_1000)
#define CACHED_CROPS 1000
#endif

namespace {

#if defined(FAULT_THREAD_ALLOC)
/* The node's own thread: takes one job a request, and loses a block on each. */
struct Worker {
    std::mutex              mutex;
    std::condition_variable wake;
    uint64_t                posted = 0, done = 0;
    bool                    stop   = false;
    std::thread             thread;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || done < posted; });
            if (stop) {
                return;
            }
            lost = ::operator new(48);
            ++done;
            wake.notify_all();
        }
    }
    void* volatile lost = nullptr;
};
#endif
#if defined(CACHED_CROPS)
struct Crop {
    uint64_t frame;
    uint32_t x, y, width, height;
};
#endif

struct Node {
    CHIHANDLE platform = nullptr;
#if defined(FAULT_NONE_TIDY_HELPERS)
    pthread_t helper{};
    bool      helped = false;
#endif
#if defined(FRAME_STATE)
    uint32_t width  = 0;
    uint32_t height = 0;
#endif
#if defined(HABIT_KEEPS_VALUE)
    /* The timestamp of the frame it waits on, kept for that frame's re-call. */
    uint64_t    waitingFrame = 0;
    const void* kept         = nullptr;
#endif
#if defined(FAULT_REALLOC)
    void*  grown     = nullptr;
    size_t grownSize = 0;
#endif
#if defined(FAULT_THREAD_ALLOC)
    Worker worker;
#endif
#if defined(CACHED_CROPS)
    Crop*    crops[CACHED_CROPS] = {};
    uint64_t cropped             = 0;
#endif
};

/* Faults against the process that hosts the node, each done once, in create. */
#if defined(FAULT_THREAD_OUTLIVES) || defined(FAULT_NONE_TIDY_HELPERS)
void* idle(void*)
{
#if defined(FAULT_THREAD_OUTLIVES)
    for (;;) {
        pause();
    }
#endif
    return nullptr;
}
#endif
#if defined(FAULT_SEGV_HANDLER)
void quietCrash(int)
{
    _exit(0);
}
#endif

void takeOverTheProcess(Node* node)
{
    static bool done = false;
    (void)node;
#if defined(FAULT_SEGV_HANDLER)
    std::signal(SIGSEGV, quietCrash); /* would hide every later use-after-free */
#endif
    if (done) {
        return;
    }
    done = true;
#if defined(FAULT_NONE_TIDY_HELPERS)
    /* Correct but unusual: a helper thread joined in destroy, a helper process waited for. */
    node->helped = pthread_create(&node->helper, nullptr, idle, nullptr) == 0;
#endif
#if defined(FAULT_WRITES_FDS)
    char junk[64];
    std::memset(junk, 0xff, sizeof(junk));
    for (int fd = 3; fd < 64; ++fd) {
        (void)!write(fd, junk, sizeof(junk));
    }
#endif
#if defined(FAULT_ZEROS_INTO_FDS)
    char zeros[64] = {};
    for (int fd = 3; fd < 64; ++fd) {
        (void)!write(fd, zeros, sizeof(zeros));
    }
#endif
#if defined(FAULT_IGNORES_SIGPIPE)
    std::signal(SIGPIPE, SIG_IGN);
#endif
#if defined(HABIT_SIGPIPE_DEFAULT)
    std::signal(SIGPIPE, SIG_DFL); /* what the host holds already */
#endif
#if defined(FAULT_SIGNALS_HOST)
    kill(getppid(), SIGTERM);
#endif
#if defined(FAULT_CLOSES_FDS)
    for (int fd = 0; fd < 1024; ++fd) {
        close(fd);
    }
#endif
#if defined(FAULT_FORKS)
    if (fork() == 0) {
        for (;;) {
            pause();
        }
    }
#endif
#if defined(FAULT_CLONE_PARENT_SETSID)
    /* A sibling of the node's process, in a session of its own: outside its group and its descendants. */
    static char stack[64 * 1024];
    const pid_t sibling = clone(
        [](void*) -> int {
            setsid();
            for (;;) {
                pause();
            }
        },
        stack + sizeof(stack), CLONE_PARENT | SIGCHLD, nullptr);
    /* For the test that looks for it after validate ended. */
    if (const char* file = std::getenv("VALIDATE_NODE_PID_FILE")) {
        const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
        char      line[24];
        const int n = std::snprintf(line, sizeof(line), "%d\n", static_cast<int>(sibling));
        (void)!write(fd, line, static_cast<size_t>(n));
        close(fd);
    }
#endif
#if defined(FAULT_OWN_STD_DESCRIPTORS)
    /* The numbers of standard input, output and error, now the node's own pipe and file. */
    int own[2];
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    close(STDERR_FILENO);
    (void)!pipe(own);
    (void)!open("/dev/zero", O_RDONLY);
#endif
#if defined(FAULT_LOWERS_NOFILE)
    /* A pipe above the limit it sets: a count below the limit would not see it. */
    int hidden[2];
    (void)!pipe(hidden);
    struct rlimit files = {};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = 4;
    setrlimit(RLIMIT_NOFILE, &files);
#endif
#if defined(FAULT_UNDUMPABLE)
    prctl(PR_SET_DUMPABLE, 0);
#endif
#if defined(FAULT_DESCRIPTOR_ABOVE_LIMIT)
    /* A pipe moved above the soft limit, which is then put back as it was: no limit changed, a descriptor hidden
       where a debugger's would be. */
    struct rlimit held = {};
    getrlimit(RLIMIT_NOFILE, &held);
    struct rlimit room = held;
    room.rlim_cur      = held.rlim_max;
    int above[2];
    if (held.rlim_max > held.rlim_cur + 16 && setrlimit(RLIMIT_NOFILE, &room) == 0 && pipe(above) == 0) {
        (void)dup2(above[0], static_cast<int>(held.rlim_cur + 8));
        close(above[0]);
        close(above[1]);
        setrlimit(RLIMIT_NOFILE, &held);
    }
#endif
#if defined(FAULT_KEEPS_DESCRIPTOR)
    /* Once, and never closed: one descriptor past its last callback. */
    static const int kept = open("/dev/null", O_RDONLY);
    (void)kept;
#endif
#if defined(FAULT_KEEPS_STREAM)
    /* The same through a stream, which the C library opens by a name of its own. */
    static std::FILE* const stream = std::fopen("/dev/null", "r");
    (void)stream;
#endif
#if defined(FAULT_THREAD_OUTLIVES)
    pthread_t thread;
    pthread_create(&thread, nullptr, idle, nullptr);
    pthread_detach(thread);
#endif
#if defined(FAULT_ALLOCATES)
    /* Touched, so resident: far past the test's limit, far below the machine's. */
    for (int k = 0; k < 48; ++k) {
        void* volatile block = std::malloc(16u << 20);
        if (block != nullptr) {
            std::memset(block, 1, 16u << 20);
        }
    }
#endif
#if defined(FAULT_NONE_TIDY_HELPERS)
    const pid_t helper = fork();
    if (helper == 0) {
        _exit(0);
    }
    waitpid(helper, nullptr, 0);
#endif
}

ChiNodeInterface g_interface = {};

#if defined(HABIT_CONSTRUCTOR_PROCESS)
/* A helper process forked by the constructor and reaped by the destructor: the library's own while loaded. */
pid_t g_helperProcess = -1;
__attribute__((constructor)) void startHelperProcess()
{
    g_helperProcess = fork();
    if (g_helperProcess == 0) {
        for (;;) {
            pause();
        }
    }
}
__attribute__((destructor)) void stopHelperProcess()
{
    if (g_helperProcess > 0) {
        kill(g_helperProcess, SIGKILL);
        waitpid(g_helperProcess, nullptr, 0);
    }
}
#endif
#if defined(FAULT_THREAD_REPLACED)
/* The constructor's thread, ended in the first destroy as another starts that never ends: as many threads as
   before, one of them not the library's own. */
std::atomic<bool> g_firstRunning{ true };
pthread_t         g_first;
void*             spinUntilTold(void*)
{
    while (g_firstRunning) {
        usleep(1000);
    }
    return nullptr;
}
void* runForever(void*)
{
    for (;;) {
        pause();
    }
    return nullptr;
}
__attribute__((constructor)) void startFirst()
{
    pthread_create(&g_first, nullptr, spinUntilTold, nullptr);
}
void replaceFirst()
{
    static bool replaced = false;
    if (replaced) {
        return;
    }
    replaced       = true;
    g_firstRunning = false;
    pthread_join(g_first, nullptr);
    pthread_t next;
    pthread_create(&next, nullptr, runForever, nullptr);
    pthread_detach(next);
}
#endif

/* Held from the library's constructor: a descriptor and a thread, given back by its destructor or never. */
#if defined(HABIT_CONSTRUCTOR_HELPERS) || defined(FAULT_CONSTRUCTOR_THREAD)
std::atomic<bool> g_helping{ true };
pthread_t         g_helper;
#if defined(HABIT_CONSTRUCTOR_HELPERS)
int g_helperFd = -1;
#endif
void* help(void*)
{
    /* Always in the library's code, so a thread left past dlclose runs into code that is gone at once. */
    while (g_helping) {
        sched_yield();
    }
    return nullptr;
}
__attribute__((constructor)) void startHelping()
{
    pthread_create(&g_helper, nullptr, help, nullptr);
#if defined(HABIT_CONSTRUCTOR_HELPERS)
    g_helperFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
#endif
}
#if defined(HABIT_CONSTRUCTOR_HELPERS)
__attribute__((destructor)) void stopHelping()
{
    g_helping = false;
    pthread_join(g_helper, nullptr);
    close(g_helperFd);
}
#endif
#endif

#if defined(FAULT_LEAK)
void* volatile g_kept = nullptr;
#endif
#if defined(FAULT_KEEPS_POINTER)
const ChiNodeProcessRequestInfo* g_previous = nullptr;
volatile uint64_t                g_previousFrame = 0;
#endif
#if defined(FAULT_WRITES_TABLE)
NodeCallbackTable* g_table = nullptr;
#endif
#if defined(FAULT_KEEPS_INTERFACE)
const ChiNodeInterface* g_handedInterface = nullptr;
#endif
#if defined(FAULT_NOTYPE_EXPORT)
/* A label the assembler exports without a type. */
asm(".text\n.globl node_marker\nnode_marker:\n\tret\n");
#endif

#if defined(FRAME_STATE)
#if defined(FAULT_SHARED_FRAME_SIZE)
uint32_t g_width = 0, g_height = 0;
#endif
#if defined(FAULT_SHARED_CURRENT)
const Node* g_current = nullptr;
#endif
#if defined(HABIT_SERIALIZED)
std::mutex g_serial; /* one request at a time, across every instance and platform call */
#endif

/* Writes the instance's frame size into a payload of the request and hands it back. */
CDKResult writeFrameSize(const Node* node, uint64_t frame)
{
    VendorTagBaseQuery base = { sizeof(VendorTagBaseQuery), 0, "org.example.framesize", "size" };
    if (g_interface.pQueryVendorTagBase(&base) != ResultSuccess) {
        return ResultFailed;
    }
    PortMetadataQuery query = { sizeof(PortMetadataQuery), 0, frame, base.vendorTagBase, 0, node->platform, nullptr };
    if (g_interface.pGetPSMetadata(&query) != ResultSuccess || query.pPayload == nullptr) {
        return ResultSuccess;
    }
#if defined(FAULT_SHARED_FRAME_SIZE)
    const uint32_t size[2] = { g_width, g_height };
#elif defined(FAULT_SHARED_CURRENT)
    const uint32_t size[2] = { g_current->width, g_current->height };
#else
    const uint32_t size[2] = { node->width, node->height };
#endif
#if defined(FAULT_WRITES_BACK_OWN_BUFFER)
    /* A buffer of its own, never the one the host handed out. */
    static uint32_t own[2];
    void* const     written = own;
#else
    void* const written = query.pPayload;
#endif
    std::memcpy(written, size, sizeof(size));
    PortMetadataEntry entry = { sizeof(PortMetadataEntry), 0, frame, written, sizeof(size), {} };
    PortMetadataWrite write = { sizeof(PortMetadataWrite), 0, node->platform, 0, 1, &base.vendorTagBase, &entry };
    return g_interface.pSetPSMetadata(&write);
}
#endif

// One instance per record type gives each table slot a function of its exact signature, with no
// cast. The record is neither checked nor touched.
template <typename Record>
CDKResult answer(Record*)
{
    return ResultSuccess;
}

CDKResult setInterface(ChiNodeInterface* iface)
{
    if (iface == nullptr) {
        return ResultInvalidPointer;
    }
    if (iface->size < sizeof(ChiNodeInterface)) {
        return ResultFailed;
    }
    g_interface = *iface;
#if defined(FAULT_KEEPS_INTERFACE)
    g_handedInterface = iface;
#endif
#if defined(FAULT_WRITES_INTERFACE)
    iface->minorVersion = 3; /* the host's table, which is only to be read */
#endif
    return ResultSuccess;
}

CDKResult create(ChiNodeCreateInfo* info)
{
    if (info == nullptr) {
        return ResultInvalidPointer;
    }
#if defined(FAULT_REFUSED_CREATE_MAPS)
    /* Scratch mapped before the size is looked at, and kept when the record is refused. */
    void* scratch = mmap(nullptr, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultFailed;
    }
    munmap(scratch, 64 * 1024);
#endif
#if defined(FAULT_REFUSED_CREATE_RESIDENT)
    /* Mapped by the system call itself, past the C library, and touched: only the resident memory shows it. */
    auto* raw = static_cast<char*>(reinterpret_cast<void*>(
        syscall(SYS_mmap, nullptr, 64 * 1024, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)));
    std::memset(raw, 1, 64 * 1024);
    if (info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultFailed;
    }
    syscall(SYS_munmap, raw, 64 * 1024);
#endif
#if defined(FAULT_REFUSED_CREATE_SBRK)
    /* The same through the data segment. */
    (void)sbrk(64 * 1024);
    if (info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultFailed;
    }
    (void)sbrk(-64 * 1024);
#endif
#if defined(FAULT_REFUSED_CREATE_SHMAT)
    /* The same through a shared segment, attached and never detached. */
    const int segment = shmget(IPC_PRIVATE, 64 * 1024, IPC_CREAT | 0600);
    void*     shared  = shmat(segment, nullptr, 0);
    shmctl(segment, IPC_RMID, nullptr);
    if (info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultFailed;
    }
    shmdt(shared);
#endif
    if (info->size < sizeof(ChiNodeCreateInfo)) {
        return ResultFailed;
    }
    Node* node = new (std::nothrow) Node();
    if (node == nullptr) {
        return ResultFailed;
    }
    node->platform = info->hChiSession;
#if defined(FAULT_THREAD_ALLOC)
    node->worker.thread = std::thread([node] { node->worker.run(); });
#endif
    info->phNodeSession = node;
    takeOverTheProcess(node);
#if defined(FAULT_WRITES_CREATE_RESERVED)
    reinterpret_cast<uint8_t*>(info)[4] = 1; /* padding after the size member */
#endif
#if defined(FAULT_WRITES_TABLE)
    if (g_table != nullptr) {
        g_table->pFlushRequest = nullptr; /* long after ChiNodeEntry returned */
    }
#endif
    return ResultSuccess;
}

CDKResult destroy(ChiNodedestroyInfo* info)
{
    if (info == nullptr || info->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    Node* node = static_cast<Node*>(info->hNodeSession);
#if defined(FAULT_THREAD_REPLACED)
    replaceFirst();
#endif
#if defined(FAULT_NONE_TIDY_HELPERS)
    if (node->helped) {
        pthread_join(node->helper, nullptr);
    }
#endif
#if defined(FAULT_THREAD_ALLOC)
    {
        std::lock_guard<std::mutex> lock(node->worker.mutex);
        node->worker.stop = true;
    }
    node->worker.wake.notify_all();
    node->worker.thread.join();
#endif
#if defined(FAULT_REALLOC)
    std::free(node->grown);
#endif
#if defined(CACHED_CROPS)
    for (Crop* c : node->crops) {
        delete c;
    }
#endif
    delete node;
    info->hNodeSession = nullptr;
    return ResultSuccess;
}

CDKResult queryBuffer(ChiNodeQueryBufferInfo* query)
{
    if (query == nullptr || query->hNodeSession == nullptr || query->size < sizeof(ChiNodeQueryBufferInfo)) {
        return ResultInvalidPointer;
    }
    return ResultSuccess;
}

CDKResult setBuffer(ChiNodeSetBufferPropertiesInfo* props)
{
    if (props == nullptr || props->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
#if defined(FAULT_WRITES_PORT1_FORMAT)
    if (props->size >= sizeof(ChiNodeSetBufferPropertiesInfo) && props->portId == 1 && props->pFormat != nullptr) {
        props->pFormat->format = 1; /* the host's record, only to be read */
    }
#endif
#if defined(FAULT_PORT1_FORMAT_LARGER_RECORD)
    /* Only a record larger than this node knows, and only on port 1: the negotiation never gets here. */
    if (props->size > sizeof(ChiNodeSetBufferPropertiesInfo) && props->portId == 1 && props->pFormat != nullptr) {
        props->pFormat->format = 1;
    }
#endif
#if defined(FRAME_STATE)
    if (props->size >= sizeof(ChiNodeSetBufferPropertiesInfo) && props->pFormat != nullptr) {
        Node* node   = static_cast<Node*>(props->hNodeSession);
        node->width  = props->pFormat->width;
        node->height = props->pFormat->height;
#if defined(FAULT_SHARED_FRAME_SIZE)
        g_width  = node->width;
        g_height = node->height;
#endif
    }
#endif
    return props->size < sizeof(ChiNodeSetBufferPropertiesInfo) ? ResultFailed : ResultSuccess;
}

CDKResult publishList(ChiNodeMetadataList* list)
{
    if (list == nullptr || list->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (list->size != sizeof(ChiNodeMetadataList)) {
        return ResultFailed;
    }
    list->tagCount = 0;
    list->auxCount = 0;
#if defined(FAULT_PUBLISH_LIST_PAST_END)
    static int calls = 0;
    if (++calls == 10) {
        reinterpret_cast<uint8_t*>(list)[sizeof(ChiNodeMetadataList)] = 1; /* one byte past the 280 */
    }
#endif
#if defined(FAULT_ODD_PUBLISH_RESULT)
    return static_cast<CDKResult>(7);
#endif
    return ResultSuccess;
}

/* Waits for the sensor timestamp, then is done with the request. */
CDKResult processRequest(ChiNodeProcessRequestInfo* request)
{
#if !defined(FAULT_NULL_RECORD)
    if (request == nullptr) {
        return ResultInvalidPointer;
    }
#endif
    if (request->hNodeSession == nullptr) {
        return ResultInvalidPointer;
    }
    if (request->size < sizeof(ChiNodeProcessRequestInfo)) {
        return ResultFailed;
    }
#if defined(FAULT_REFUSED_ALLOCATION)
    /* Past any address space: the allocation fails, and the node carries on as if it had not asked. */
    void* volatile refused = std::malloc(size_t(1) << 62);
    std::free(refused);
#endif
#if defined(FAULT_KEEPS_POINTER)
    if (g_previous != nullptr) {
        g_previousFrame = g_previous->frameNum;
    }
    g_previous = request;
#endif
#if defined(HABIT_SERIALIZED)
    const std::lock_guard<std::mutex> one(g_serial);
#endif
#if defined(FAULT_SHARED_CURRENT)
    g_current = static_cast<const Node*>(request->hNodeSession);
#endif
#if defined(HABIT_KEEPS_VALUE)
    Node* waiting = static_cast<Node*>(request->hNodeSession);
    if (waiting->kept != nullptr && waiting->waitingFrame == request->frameNum) {
        /* The re-call of the frame it waits on: the timestamp it was served is still the frame's. */
        const volatile uint8_t* kept = static_cast<const uint8_t*>(waiting->kept);
        (void)kept[0];
        waiting->kept = nullptr;
    }
#endif
    Node*         node  = static_cast<Node*>(request->hNodeSession);
    MetadataQuery query = { sizeof(MetadataQuery), ChiMetadataPerRequest, request->frameNum,
                            ANDROID_SENSOR_TIMESTAMP, 0, node->platform, nullptr };
#if defined(FAULT_KEEPS_INTERFACE)
    /* Through the host's record itself, long after set-node-interface returned. */
    const PFNCHIGETMETADATA getMetadata = g_handedInterface->pGetMetadata;
#else
    const PFNCHIGETMETADATA getMetadata = g_interface.pGetMetadata;
#endif
    const bool present = getMetadata != nullptr && getMetadata(&query) == ResultSuccess && query.pValue != nullptr;
#if defined(HABIT_KEEPS_VALUE)
    if (present) {
        /* Waits for the zoom as well, keeping the timestamp for the re-call. */
        MetadataQuery zoom = { sizeof(MetadataQuery), ChiMetadataPerRequest, request->frameNum,
                               ANDROID_CONTROL_ZOOM_RATIO, 0, node->platform, nullptr };
        if (g_interface.pGetMetadata(&zoom) == ResultSuccess && zoom.pValue == nullptr &&
            request->pDependency != nullptr) {
            waiting->kept         = query.pValue;
            waiting->waitingFrame = request->frameNum;
            DependencyRecord* dep = request->pDependency;
            dep->tags[0]          = ANDROID_CONTROL_ZOOM_RATIO;
            dep->entries[0]       = 0;
            dep->count            = 1;
            dep->dependencyFlag0  = 1;
            dep->dependencyFlag1  = 1;
            return ResultSuccess;
        }
    }
#endif
    if (!present) {
        DependencyRecord* dep = request->pDependency;
        if (dep == nullptr) {
            return ResultInvalidPointer;
        }
        dep->tags[0]         = ANDROID_SENSOR_TIMESTAMP;
        dep->entries[0]      = 0;
        dep->count           = 1;
        dep->dependencyFlag0 = 1;
        dep->dependencyFlag1 = 1;
        return ResultSuccess;
    }
#if defined(FAULT_WRITES_REQUEST)
    request->frameNum += 1;
#endif
#if defined(FAULT_PUBLISHES_UNNAMED)
    /* A vendor tag no lookup returned and the empty publish list never named. */
    PortMetadataPublish publish = { sizeof(PortMetadataPublish), 0, node->platform, {} };
    g_interface.pPublishPortMetadata(0x80ab0001u, &publish);
#endif
#if defined(FAULT_WRITES_INPUT)
    static_cast<uint8_t*>(query.pValue)[0] ^= 1; /* the platform's timestamp, which is only to be read */
#endif
#if defined(FAULT_WRITES_INPUT_LATER)
    static int served = 0;
    if (++served == 250) {
        static_cast<uint8_t*>(query.pValue)[0] ^= 1; /* as above, once, long after the first call */
    }
#endif
#if defined(FAULT_LEAK)
    g_kept = ::operator new(48);
#endif
#if defined(FAULT_ERROR_PATH_LEAK)
    /* Scratch for the crop, freed on every path but a missing payload. */
    void*              scratch = ::operator new(64);
    VendorTagBaseQuery base    = { sizeof(VendorTagBaseQuery), 0, "com.example.faultynode", "crop" };
    if (g_interface.pQueryVendorTagBase == nullptr || g_interface.pQueryVendorTagBase(&base) != ResultSuccess) {
        ::operator delete(scratch);
        return ResultFailed;
    }
    PortMetadataQuery payload = { sizeof(PortMetadataQuery), 0, request->frameNum, base.vendorTagBase, 0,
                                  node->platform, nullptr };
    if (g_interface.pGetPSMetadata == nullptr || g_interface.pGetPSMetadata(&payload) != ResultSuccess ||
        payload.pPayload == nullptr) {
        return ResultFailed;
    }
    ::operator delete(scratch);
#endif
#if defined(FAULT_MAPS)
    /* A page a request, never unmapped; the kernel merges the neighbours into one map line. */
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page != MAP_FAILED) {
        static_cast<volatile uint8_t*>(page)[0] = 1;
    }
#endif
#if defined(FAULT_REALLOC)
    node->grownSize += 64;
    if (void* bigger = std::realloc(node->grown, node->grownSize)) {
        node->grown = bigger;
    }
#endif
#if defined(FAULT_THREAD_ALLOC)
    {
        std::unique_lock<std::mutex> lock(node->worker.mutex);
        const uint64_t               job = ++node->worker.posted;
        node->worker.wake.notify_all();
        node->worker.wake.wait(lock, [node, job] { return node->worker.done >= job; });
    }
#endif
#if defined(HABIT_LOGS)
    /* A line every 1000th request, straight to the platform's sink. */
    if (request->frameNum % 1000 == 0) {
        ChiLog::LogSystem(CHI_LOG_LEVEL_INFO_TAG, CHI_LOG_LEVEL_INFO_LETTER, CHI_LOG_GROUP_TAG, "faultynode.cpp",
                          "processRequest", __LINE__, "frame %llu", static_cast<unsigned long long>(request->frameNum));
    }
#endif
#if defined(CACHED_CROPS)
    /* The last crops, a bounded cache. */
    Crop*& slot = node->crops[node->cropped++ % CACHED_CROPS];
    delete slot;
    slot = new Crop{ request->frameNum, 0, 0, 64, 64 };
#endif
#if defined(FAULT_HANG)
    for (;;) {
        pause();
    }
#endif
#if defined(FRAME_STATE)
    return writeFrameSize(node, request->frameNum);
#endif
    return ResultSuccess;
}

#if defined(FAULT_CRASHING_DESTRUCTOR) || defined(FAULT_CRASHING_CONSTRUCTOR)
int* volatile g_gone = nullptr;
#endif
#if defined(FAULT_CRASHING_DESTRUCTOR)
/* Runs when the library is closed, after its last instance is gone. */
__attribute__((destructor)) void tearDown()
{
    *g_gone = 1;
}
#endif
#if defined(FAULT_CRASHING_CONSTRUCTOR)
__attribute__((constructor)) void setUp()
{
    *g_gone = 1;
}
#endif

} /* namespace */

#if defined(FAULT_UNIQUE_CRASHING_DESTRUCTOR)
/* A static of a template the C++ runtime makes unique: the loader keeps the library, so its destructor runs only
   at the process's exit, and crashes there. */
namespace faultynode {
int* volatile g_gone = nullptr;
struct TearDown {
    ~TearDown() { *g_gone = 1; }
    int used = 0;
};
template <typename T>
struct __attribute__((visibility("default"))) Holder {
    static TearDown object;
};
template <typename T>
TearDown Holder<T>::object;
template struct Holder<int>;
} /* namespace faultynode */
#endif

extern "C" CHI_EXPORT void ChiNodeEntry(NodeCallbackTable* table)
{
    if (table == nullptr) {
        return;
    }
#if defined(FAULT_UNIQUE_CRASHING_DESTRUCTOR)
    faultynode::Holder<int>::object.used = 1;
#endif
#if defined(FAULT_WRITES_TABLE)
    if (g_table == nullptr) {
        g_table = table;
    }
#endif
    table->majorVersion              = 0;
    table->minorVersion              = 0;
    table->pGetCapabilities          = answer<ChiNodeCapsInfo>;
    table->pQueryVendorTag           = answer<ChiQueryVendorTag>;
    table->pCreate                   = create;
    table->pDestroy                  = destroy;
    table->pQueryBufferInfo          = queryBuffer;
    table->pSetBufferInfo            = setBuffer;
    table->pProcessRequest           = processRequest;
    table->pSetNodeInterface         = setInterface;
    table->pQueryMetadataPublishList = publishList;
    table->pFlushRequest             = answer<ChiNodeFlushRequestInfo>;
    table->pGetFlushResponseTime     = answer<ChiNodeResponseInfo>;
}
