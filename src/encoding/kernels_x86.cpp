// The choice among the x86-64 kernels: each set's code is compiled for that
// set only (kernels_<set>.cpp) and listed here only when the CPU, and the
// system for the AVX and AVX-512 state, reports the set. Compiled for plain
// x86-64 itself.
#include <array>

#include "encoding/kernels_x86.h"

namespace kodrena::encoding::detail {
namespace {

struct Cpu {
    bool ssse3;
    bool avx2;      // includes the system saving the AVX registers
    bool popcnt;    // the AVX2 decoder counts bits with it
    bool avx512bw;  // with AVX-512F, and the system saving the AVX-512 registers
    bool avx512;    // the parts the 64-byte decoder uses
};

Cpu cpu() noexcept {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    const bool avx512bw = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool avx512 = avx512bw && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2") &&
                        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                        __builtin_cpu_supports("avx512vbmi2");
    return {__builtin_cpu_supports("ssse3") != 0, avx2, __builtin_cpu_supports("popcnt") != 0, avx512bw, avx512};
}

template <class T>
struct List {
    std::array<T, 5> items{};
    std::size_t count = 0;
    void add(T item) { items[count++] = item; }
    std::span<const T> span() const { return {items.data(), count}; }
};

}  // namespace

std::span<const Utf8Validator> utf8Validators() noexcept {
    static const List<Utf8Validator> list = [] {
        const Cpu c = cpu();
        List<Utf8Validator> l;
        l.add({"scalar", validateScalar, scanScalar, binaryScalar});
        l.add({"sse2", validateSse2, scanSse2, binarySse2});
        if (c.ssse3) l.add({"ssse3", validateSsse3, scanSsse3, binarySsse3});
        if (c.avx2) l.add({"avx2", validateAvx2, scanAvx2, binaryAvx2});
        // The AVX2 search is as fast as memory; AVX-512 adds nothing to it.
        if (c.avx512bw) l.add({"avx512bw", validateAvx512, scanAvx512, c.avx2 ? binaryAvx2 : binarySsse3});
        return l;
    }();
    return list.span();
}

const Utf8Validator& bestUtf8Validator() noexcept { return utf8Validators().back(); }

std::span<const Cp1250Decoder> cp1250Decoders() noexcept {
    static const List<Cp1250Decoder> list = [] {
        List<Cp1250Decoder> l;
        l.add({"scalar", decodedSizeScalar, decodeScalar});
        l.add({"sse2", decodedSizeSse2, decodeSse2});
        const Cpu c = cpu();
        if (c.avx2 && c.popcnt) l.add({"avx2", decodedSizeAvx2, decodeAvx2});
        if (c.avx512) l.add({"avx512", decodedSizeAvx512, decodeAvx512});
        return l;
    }();
    return list.span();
}

const Cp1250Decoder& bestCp1250Decoder() noexcept { return cp1250Decoders().back(); }

}  // namespace kodrena::encoding::detail
