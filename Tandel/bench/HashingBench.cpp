// HashingBench.cpp - the cost of the account hashing: a bcrypt password hash
// at cost 4 (the token hash's cost) and at cost 12 (the default password
// cost) through the library's call and through raw crypt_rn, one token hash,
// and one random token.
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/base/BCrypt.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <benchmark/benchmark.h>

#include <crypt.h>

#include <cstring>
#include <memory>

using namespace Tandel;

namespace
{
  void BM_BCryptHash(benchmark::State& state)
  {
    const QByteArray salt = BCrypt::generateSalt(int(state.range(0)));
    const QByteArray password("correct horse battery staple");
    for (auto _ : state)
      benchmark::DoNotOptimize(BCrypt::calculatePasswordHash(password, salt));
  }
  BENCHMARK(BM_BCryptHash)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// The floor: libcrypt's call with a work area made once.
  void BM_RawCryptRn(benchmark::State& state)
  {
    const QByteArray salt = BCrypt::generateSalt(int(state.range(0)));
    auto data = std::make_unique<crypt_data>();
    for (auto _ : state)
    {
      std::memset(data.get(), 0, sizeof(crypt_data));
      benchmark::DoNotOptimize(
        crypt_rn("correct horse battery staple", salt.constData(), data.get(), int(sizeof(crypt_data))));
    }
  }
  BENCHMARK(BM_RawCryptRn)->Arg(4)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_TokenHash(benchmark::State& state)
  {
    const QString token = AuthHandler::createRandomToken(QByteArray());
    for (auto _ : state)
      benchmark::DoNotOptimize(TokenHash(token).hash());
  }
  BENCHMARK(BM_TokenHash)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_RandomToken(benchmark::State& state)
  {
    for (auto _ : state)
      benchmark::DoNotOptimize(AuthHandler::createRandomToken(QByteArray("ann@example.com")));
  }
  BENCHMARK(BM_RandomToken)->Unit(benchmark::kMicrosecond);
} // namespace
