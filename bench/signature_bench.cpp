// The cost of checking a database signature, per size of the signed area:
// SHA-1 of the bytes alone, and the whole check through libcrypto (digest,
// range check, DSA verification with the built-in key). The difference is
// what the DSA arithmetic adds to every file a reload opens.
#include "nvs/index/signature.h"
#include "nvs/write/dsa_key.h"
#include "nvs/write/sign.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

namespace index = nv::nvs::index;

std::vector<std::uint8_t> random_bytes(std::size_t size)
{
    std::mt19937_64 rng(size);
    std::vector<std::uint8_t> out(size);
    for (auto& b : out)
        b = std::uint8_t(rng());
    return out;
}

void sha1_only(benchmark::State& state)
{
    const auto data = random_bytes(std::size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(index::signed_digest(data));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void verify(benchmark::State& state)
{
    const auto key =
        index::dsa_key_t::read_private_pem(std::string(NORVA_SOURCE_DIR) + "/keys/test-private-DO-NOT-USE.pem");
    const auto data = random_bytes(std::size_t(state.range(0)));
    const auto signature = index::sign(key, data);
    const auto& built_in = index::built_in_key();
    if (!built_in.verify(data, signature)) {
        state.SkipWithError("the built-in key is not the test key");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(built_in.verify(data, signature));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (const std::int64_t size : {64, 4 << 10, 64 << 10, 1 << 20, 16 << 20})
        b->Arg(size);
}

} // namespace

BENCHMARK(sha1_only)->Apply(sizes);
BENCHMARK(verify)->Apply(sizes);
