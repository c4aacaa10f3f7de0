// Tandel/sql/PsqlPipeline.hpp - writes sent to PostgreSQL ahead of their answers.
//
// A write's statements go out at once, in the client library's pipeline
// mode, and the thread goes on without waiting for the answer: writes that
// follow each other, and the statement that makes them durable, travel
// together and cost one round trip between them instead of one each.
//
// The writes sent one after the other, until the thread has nothing more to
// send (`endBundle`) or waits for answers, form a bundle that ends in one
// sync message: the server runs the bundle as one transaction, all of its
// statements or none, and a failing statement fails every write of it.
//
// Answers are read when they arrive (`collect`, without blocking) or all at
// once (`settle`, which also leaves pipeline mode so that the handle can run
// ordinary queries again). A write's `done` runs on the database thread once
// its transaction's outcome is known; never while the pipeline is being read.
#pragma once

#include <Tandel/sql/SqlStatement.hpp>

#include <exception>
#include <functional>
#include <memory>

class QSqlDatabase;

namespace Tandel
{
  class PsqlPipeline
  {
  public:
    using Done = std::function<void(std::exception_ptr)>;

    PsqlPipeline();
    ~PsqlPipeline();
    PsqlPipeline(const PsqlPipeline&) = delete;
    PsqlPipeline& operator=(const PsqlPipeline&) = delete;

    /// Sends the statements of one write on the handle's session. False, with
    /// nothing sent, when the write cannot go this way (no client library
    /// with pipeline mode, a session inside a transaction of its own, a value
    /// of a type without a text form here, a placeholder without a value):
    /// the caller then runs it as an ordinary query.
    bool send(QSqlDatabase& db, const SqlStatements& statements, const char* what, Done done);
    /// True while writes wait for their answer.
    [[nodiscard]] bool hasPending() const;
    /// The session's socket, to wait for answers on; -1 without a session.
    [[nodiscard]] int socket() const;
    /// Ends the bundle that takes the writes sent since the last end, so
    /// that the server runs and answers it.
    void endBundle();
    /// Ends the bundle and reads the answers that have arrived, without
    /// blocking.
    void collect();
    /// Ends the bundle, waits for every answer and leaves pipeline mode.
    void settle();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
