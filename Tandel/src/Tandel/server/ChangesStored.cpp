#include <Tandel/server/ChangesStored.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/base/SingleThreadExecutor.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Executor.hpp>
#include <Async/Promise.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tandel
{
  namespace ChangesStoredDetail
  {
    /// The quiet mark of an executor that reports one (see
    /// SingleThreadExecutor::quietMark); nothing for the others, which are
    /// always passed through.
    std::optional<uint64_t> quietMarkOf(const Async::Executor* executor)
    {
      if (const auto* single = dynamic_cast<const SingleThreadExecutor*>(executor))
        return single->quietMark();
      if (const auto* passwords = dynamic_cast<const PasswordExecutor*>(executor))
        return passwords->quietMark();
      return std::nullopt;
    }

    /// One executor that may hold work queued before the request.
    struct Step
    {
      /// Where the pass runs.
      Async::Executor* executor = nullptr;
      /// The thread whose quiet mark tells whether the pass can be left out.
      const Async::Executor* thread = nullptr;
      /// The pass is a step through the store's executor that means durable.
      bool durable = false;
      /// The pass is the store's `whenDurable` itself: for a store whose
      /// steps do not mean durable, the durable wait runs behind the same
      /// work a pass would, so one trip through the store's thread serves
      /// as both (the turn after it adds a durable step only when store
      /// work was queued meanwhile).
      bool throughDurable = false;
    };

    /// The wait of one request, on the main thread between its steps.
    ///
    /// A step passes once through an executor, then comes back to the main
    /// thread, where the continuations of the executor's earlier work have
    /// run by then. A step is left out when its executor has had no work
    /// since the main thread's turn was queued: its quiet mark then was the
    /// same as now, so everything it did had completed and handed its
    /// results to the main thread before that turn, which has run them. The
    /// marks are taken before each turn is queued (at the start, and in each
    /// pass, after the work before it). An idle server so reaches the store's
    /// durable step with one turn of the main thread and no other thread
    /// woken, and the answer is queued to the main thread by the thread that
    /// sees the changes durable.
    class Wait : public std::enable_shared_from_this<Wait>
    {
    public:
      std::shared_ptr<Async::Executor> main;
      /// Taken where the store's thread may answer early: the main thread's
      /// turn after an early answer only counts and releases, so it is added
      /// without a wake-up of its own (it runs at the main thread's next
      /// pass, within the driver's tick). Given back at the end.
      MainThreadExecutor::QuietSlot quiet;
      std::vector<Step> steps;
      std::shared_ptr<DocumentStorage> storage;
      std::vector<std::shared_ptr<void>> owners;
      std::shared_ptr<std::string> storeFailure;
      Async::Promise<Async::Unit> promise;
      /// Called on the thread that saw the changes durable where that thread
      /// can tell that nothing is left (see `handOn`); true when it took the
      /// answer. Held until the end and released on the main thread.
      Async::Function<bool()> early;
      /// Written before the turn after the durable step is queued, read in
      /// that turn.
      bool answeredEarly = false;

      /// A pass that its executor dropped (it stopped, or lost its
      /// database) can let the last hold on the wait go on that executor's
      /// thread: the wait then ends unfulfilled there, and its future still
      /// completes (broken) on the main thread, with the owners and the
      /// early answer released there too.
      Wait() = default;
      Wait(const Wait&) = delete;
      Wait& operator=(const Wait&) = delete;
      ~Wait()
      {
        if (promise.isFulfilled() || !main)
          return;
        main->add([promise = std::move(promise), owners = std::move(owners), early = std::move(early)]() mutable {});
      }

      /// Quiet marks of every step's thread, then of the store's thread,
      /// then the store's count of results handed on, taken before the
      /// current turn of the main thread was queued.
      using Marks = std::vector<std::optional<uint64_t>>;

      Marks marks() const
      {
        Marks out;
        out.reserve(steps.size() + 2);
        for (const Step& step : steps)
          out.push_back(quietMarkOf(step.thread));
        out.push_back(storage ? quietMarkOf(storage->storageThread()) : std::nullopt);
        out.push_back(storage ? storage->handedResults() : std::nullopt);
        return out;
      }

      const std::optional<uint64_t>& storeMark(const Marks& marks) const { return marks[steps.size()]; }
      const std::optional<uint64_t>& handedMark(const Marks& marks) const { return marks[steps.size() + 1]; }

      static bool unchanged(const std::optional<uint64_t>& before, const std::optional<uint64_t>& now)
      {
        return before && now && *before == *now;
      }

      /// On the main thread: the next step that its thread's marks do not
      /// let out, or the durable step when none is left.
      void turn(size_t next, const Marks& before, bool durablePassed)
      {
        if (answeredEarly)
        {
          finish(std::nullopt);
          return;
        }
        for (; next < steps.size(); ++next)
        {
          if (unchanged(before[next], quietMarkOf(steps[next].thread)))
            continue;
          pass(next, steps[next].durable, before);
          return;
        }
        // A pass through the store's executor that means durable, with no
        // store work since, leaves nothing for the durable step to add.
        if (!storage || (durablePassed && unchanged(storeMark(before), quietMarkOf(storage->storageThread()))))
        {
          finish(std::nullopt);
          return;
        }
        std::shared_ptr<Wait> self = shared_from_this();
        const std::optional<uint64_t> handedBefore = handedMark(before);
        storage->whenDurable().thenTry(
          [self = std::move(self), handedBefore](Async::Try<Async::Unit>&& durable) mutable {
            // On the thread that saw the changes durable (or failing): the
            // answer goes from here, straight to the main thread or, where
            // nothing is left, to the transport (`handOn`).
            std::optional<std::exception_ptr> failure;
            if (durable.hasException())
              failure = durable.exception().to_exception_ptr();
            handOn(std::move(self), nullptr, 0, failure, true, handedBefore);
          });
      }

      void pass(size_t index, bool durable, const Marks& before)
      {
        if (steps[index].throughDurable && storage)
        {
          passDurable(index, before);
          return;
        }
        if (durable && storage && early && index + 1 == steps.size())
        {
          passDurableStep(index, before);
          return;
        }
        std::shared_ptr<Wait> self = shared_from_this();
        auto taken = std::make_shared<Marks>();
        // The pass holds only the marks: the wait and its owners stay with
        // the main thread.
        const Wait* reader = this;
        Async::Future<Async::Unit> passed;
        if (auto* pool = dynamic_cast<PasswordExecutor*>(steps[index].executor))
        {
          // A task of a pool may run beside the earlier ones: the pass waits
          // until every function added before it has ended instead.
          Async::Promise<Async::Unit> promise;
          passed = promise.getFuture();
          pool->whenEarlierDone([promise = std::move(promise), taken, reader]() mutable {
            *taken = reader->marks();
            promise.setValue();
          });
        }
        else
        {
          passed = Async::via(steps[index].executor, [taken, reader] { *taken = reader->marks(); });
        }
        std::move(passed).via(main.get()).thenTry([self, taken, index, durable](Async::Try<Async::Unit>&& passed) {
          if (passed.hasException())
          {
            // The executor dropped the pass (it stopped or lost its
            // database): the changes before it are not known stored.
            self->fail(passed.exception().to_exception_ptr());
            return;
          }
          self->turn(index + 1, *taken, durable);
        });
      }

      /// The store's pass as its durable wait: the marks are taken on the
      /// thread that saw the changes durable (the store's), after the work
      /// queued before the wait; that thread queues the next turn straight to
      /// the main thread (`handOn`).
      void passDurable(size_t index, const Marks& before)
      {
        auto taken = std::make_shared<Marks>();
        const Wait* reader = this;
        std::shared_ptr<Wait> self = shared_from_this();
        const bool last = index + 1 == steps.size();
        const std::optional<uint64_t> handedBefore = handedMark(before);
        storage->whenDurable().thenTry([self = std::move(self), taken, reader, index, last,
                                        handedBefore](Async::Try<Async::Unit>&& durable) mutable {
          std::optional<std::exception_ptr> failure;
          if (durable.hasException())
            failure = durable.exception().to_exception_ptr();
          else
            *taken = reader->marks();
          handOn(std::move(self), std::move(taken), index, failure, last, handedBefore);
        });
      }

      /// The last step, through a store executor whose steps mean durable:
      /// the step runs once the changes before it are durable and takes the
      /// marks there, on the store's thread, which queues the next turn
      /// straight to the main thread (`handOn`). A step that the executor
      /// drops (a failed write, a lost database) lets the wait go there,
      /// unfulfilled (see the destructor).
      void passDurableStep(size_t index, const Marks& before)
      {
        std::shared_ptr<Wait> self = shared_from_this();
        const std::optional<uint64_t> handedBefore = handedMark(before);
        steps[index].executor->add([self = std::move(self), index, handedBefore]() mutable {
          auto taken = std::make_shared<Marks>(self->marks());
          handOn(std::move(self), std::move(taken), index, std::nullopt, true, handedBefore);
        });
      }

      /// On the thread that saw the changes durable (or failing), after the
      /// store's step: queues the next turn to the main thread, or the end
      /// of the wait where there are no `taken` marks (the durable wait that
      /// follows the steps). The wait moves along, so that its last holder
      /// (and the store's) is the main thread, never the store's own thread.
      ///
      /// When the store's step is the last and the store has handed no
      /// result of its work on since `handedBefore` was taken (before the
      /// turn that queued the step), that turn finds nothing left: every
      /// continuation of store work that reached the main thread was queued
      /// there before the turn and has run, so what it gave the store is
      /// queued before the step, and nothing handed on since can add work
      /// that the answer must wait for. `early` is then called here, which
      /// spares the answer a trip through the main thread; the turn after an
      /// answer it took goes without a wake-up (it only counts and releases).
      static void handOn(std::shared_ptr<Wait> self, std::shared_ptr<Marks> taken, size_t index,
                         std::optional<std::exception_ptr> failure, bool last,
                         const std::optional<uint64_t>& handedBefore)
      {
        bool answered = false;
        if (!failure && last && self->early && unchanged(handedBefore, self->storage->handedResults()))
        {
          answered = self->early();
          self->answeredEarly = answered;
        }
        MainThreadExecutor::QuietSlot slot = std::move(self->quiet);
        Async::Executor* mainExecutor = self->main.get();
        auto next = [self = std::move(self), taken = std::move(taken), index, failure] {
          if (failure || !taken)
          {
            self->finish(failure);
            return;
          }
          self->turn(index + 1, *taken, true);
        };
        if (answered && slot.isTaken())
          std::move(slot).add(std::move(next));
        else
          mainExecutor->add(std::move(next));
      }

      void finish(const std::optional<std::exception_ptr>& failure)
      {
        owners.clear();
        early = nullptr;
        quiet = {};
        if (!failure)
        {
          promise.setValue();
          return;
        }
        if (storeFailure)
        {
          *storeFailure = Async::ExceptionWrapper(*failure).what();
          promise.setValue();
          return;
        }
        promise.setException(Async::ExceptionWrapper(*failure));
      }

      void fail(std::exception_ptr error)
      {
        owners.clear();
        early = nullptr;
        quiet = {};
        promise.setException(Async::ExceptionWrapper(std::move(error)));
      }
    };
  } // namespace ChangesStoredDetail

  Async::Future<Async::Unit> whenChangesStored(TandelServer& server, std::shared_ptr<std::string> storeFailure,
                                               Async::Function<bool()> early)
  {
    using ChangesStoredDetail::Step;
    using ChangesStoredDetail::Wait;
    auto wait = std::make_shared<Wait>();
    wait->main = server.mainThreadExecutor();
    wait->storeFailure = std::move(storeFailure);
    wait->early = std::move(early);
    Async::Future<Async::Unit> done = wait->promise.getFuture();
    const std::shared_ptr<DocumentStorage> storage = server.db();
    const std::shared_ptr<Async::Executor>& passwords = server.passwordExecutor();
    if (passwords)
    {
      wait->owners.push_back(passwords);
      wait->steps.push_back({passwords.get(), passwords.get(), false});
    }
    const std::shared_ptr<SqlConnection>& sql = server.sqlConnection();
    // A store that works on the database thread is passed once, through its
    // own executor, which is a pass through that thread as well.
    const bool storeOnSqlThread = storage && sql && storage->storageThread() == sql.get();
    if (sql && !storeOnSqlThread)
    {
      wait->owners.push_back(sql);
      wait->steps.push_back({sql.get(), sql.get(), false});
    }
    if (storage && storage->storageExecutor())
    {
      wait->storage = storage;
      wait->owners.push_back(storage);
      const bool durableSteps = storage->stepMeansDurable();
      wait->steps.push_back({storage->storageExecutor(), storage->storageThread(), durableSteps, !durableSteps});
      // Only the store's last step may answer early: its durable wait, or
      // its pass where a pass means durable.
      if (wait->early)
      {
        if (const auto mainThread = std::dynamic_pointer_cast<MainThreadExecutor>(wait->main))
          wait->quiet = mainThread->takeQuietSlot();
      }
    }
    if (!wait->main)
    {
      // Without a main thread nothing can be ordered: every step runs.
      Async::Future<Async::Unit> chain = Async::makeFuture();
      for (const Step& step : wait->steps)
        chain = std::move(chain).via(step.executor).thenValue([] {});
      if (storage)
      {
        DocumentStorage* store = storage.get();
        chain = std::move(chain).thenValue([store] { return store->whenDurable(); });
      }
      return std::move(chain).thenTry([wait](Async::Try<Async::Unit>&& stored) {
        wait->owners.clear();
        return std::move(stored).value();
      });
    }
    // The marks are taken now, before the first turn of the main thread is
    // queued: the continuations that the main thread holds at this point run
    // before that turn.
    auto before = std::make_shared<Wait::Marks>(wait->marks());
    wait->main->add([wait, before] { wait->turn(0, *before, false); });
    return done;
  }
} // namespace Tandel
