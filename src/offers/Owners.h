#ifndef VORLA_OFFERS_OWNERS_H
#define VORLA_OFFERS_OWNERS_H

#include <windows.h>
#include <userenv.h>

// Owns one kernel handle (a token, a process, a thread) from the call that opened it; the
// destructor closes it. Not copyable. A call that failed leaves nothing to own: callers wrap
// only what a successful call returned.
class KernelHandle {
public:
    explicit KernelHandle(HANDLE handle) : handle_(handle) {}
    ~KernelHandle()
    {
        if (handle_ != NULL)
            CloseHandle(handle_);
    }

    HANDLE Get() const { return handle_; }

private:
    KernelHandle(const KernelHandle&);
    KernelHandle& operator=(const KernelHandle&);

    HANDLE handle_;
};

// Owns one environment block from the CreateEnvironmentBlock that made it; the destructor gives
// it back. Not copyable. As with KernelHandle, callers wrap only what a successful call returned.
class EnvironmentBlock {
public:
    explicit EnvironmentBlock(void* block) : block_(block) {}
    ~EnvironmentBlock()
    {
        if (block_ != NULL)
            DestroyEnvironmentBlock(block_);
    }

    void* Get() const { return block_; }

private:
    EnvironmentBlock(const EnvironmentBlock&);
    EnvironmentBlock& operator=(const EnvironmentBlock&);

    void* block_;
};

#endif
