#pragma once
// Holds a flag set while a scope runs, however it is left. For the "at work
// already" guards around calls that run the event loop, where a second
// entry must be turned away and an exception must not leave the flag set.
class TScopedFlag {
public:
    explicit TScopedFlag(bool& flag) : Flag_(flag) { Flag_ = true; }
    ~TScopedFlag() { Flag_ = false; }
    TScopedFlag(const TScopedFlag&) = delete;
    TScopedFlag& operator=(const TScopedFlag&) = delete;

private:
    bool& Flag_;
};
