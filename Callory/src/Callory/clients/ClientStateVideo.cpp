// Callory/clients/ClientStateVideo.cpp - the video inputs and outputs of a
// client: their JSON objects, the sorted lists read from the client's
// documents, single reads by position (inputs) or "index" (outputs), and the
// patch that assigns a source item to an output or suspends it.
#include <Callory/clients/ClientStateModelPrivate.hpp>

#include <Callory/clients/ClientEntry.hpp>
#include <Callory/core/ForEachElement.hpp>

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <optional>

namespace Callory
{
  namespace ClientStateVideoDetail
  {
    /// The guest user's id: a client-state document named with it takes
    /// changes of users that have no document of their own.
    constexpr int GuestUserId = 100;

    /// Every node of type `T` below the document's root, depth first.
    template <typename T>
    std::vector<T*> collect(const std::shared_ptr<Tandel::DocumentConnection>& document)
    {
      // The pointers in the result are not owned: they point into the document's tree and are good
      // only while the document keeps those nodes. A null document gives an empty list, so callers
      // can pass the result of getROClientState() without a check of their own.
      std::vector<T*> out;
      if (!document)
        return out;
      forEachElement(&document->documentRoot(), [&](Tandel::Element* element) {
        // The cast selects by runtime type, so a class derived from `T` is collected too; other
        // elements are passed over.
        if (auto* found = dynamic_cast<T*>(element))
          out.push_back(found);
        return true;
      });
      return out;
    }

    /// The first output whose "index" is `index`, in list order; null when none.
    Fabrel::VideoOutputSink2* findOutput(const std::vector<Fabrel::VideoOutputSink2*>& outputs, int index)
    {
      // The comparison is with the stored "index" value, not the place in the vector: with outputs
      // of index 0 and 2, asking for 2 gives the second one and asking for 1 gives null.
      const auto found = std::find_if(outputs.begin(), outputs.end(), [index](const Fabrel::VideoOutputSink2* output) {
        return output->index.value() == index;
      });
      return found == outputs.end() ? nullptr : *found;
    }

    /// A parameter as text: a string as it is, a number or boolean as its
    /// text; else empty.
    QString parameterText(const QVariant& value)
    {
      // A list, a map or a null falls to the default and becomes empty text, while the number 5
      // becomes "5" and true becomes "true". For the "source" of a patch, empty text means that
      // the source is cleared, so a JSON null clears it as well.
      switch (value.userType())
      {
      case QMetaType::QString:
      case QMetaType::Bool:
      case QMetaType::Double:
      case QMetaType::Int:
      case QMetaType::LongLong:
      case QMetaType::UInt:
      case QMetaType::ULongLong:
        return value.toString();
      default:
        return QString();
      }
    }

    // One workspace in the state "open" is enough, whichever it is; an empty list gives false. The
    // test doesn't tell whether a given item lies on that canvas, which is left to the commit in
    // setVideoOutput().
    bool hasOpenCanvas(const std::vector<Fabrel::Workspace*>& workspaces)
    {
      return std::any_of(workspaces.begin(), workspaces.end(), [](const Fabrel::Workspace* workspace) {
        return workspace->workspaceState.value() == QLatin1String("open");
      });
    }
  } // namespace ClientStateVideoDetail

  QJsonObject ClientStateModel::serializeVideoInput(const Fabrel::VideoInput* input)
  {
    // The resolution is read once, so that width and height come from the same value. `input` is
    // dereferenced unchecked and must not be null.
    const Geomi::SizeT<int> resolution = input->resolution.value();
    return QJsonObject{
      {QStringLiteral("name"), input->inputName.value()},
      {QStringLiteral("source"), input->source.value()},
      {QStringLiteral("resolution"),
       QJsonObject{{QStringLiteral("width"), resolution.width}, {QStringLiteral("height"), resolution.height}}},
    };
  }

  QJsonObject ClientStateModel::serializeVideoOutput(const Fabrel::VideoOutputSink2* output)
  {
    return QJsonObject{
      {QStringLiteral("label"), output->outputName.value()},
      {QStringLiteral("source"), output->source.value()},
      {QStringLiteral("suspended"), output->suspended.value()},
      {QStringLiteral("index"), output->index.value()},
    };
  }

  std::shared_ptr<Tandel::DocumentConnection> ClientStateModel::D::getROClientState() const
  {
    // The map is ordered by document id, so its first entry has the smallest one. List and single
    // reads both come here, so a position taken from a list fits a later single read as long as
    // the inputs and the open documents stay the same.
    return clientStates.empty() ? nullptr : clientStates.begin()->second;
  }

  std::shared_ptr<Tandel::DocumentConnection> ClientStateModel::D::getRWClientState() const
  {
    std::shared_ptr<Tandel::DocumentConnection> guest;
    // The user's own document wins at once, while a guest document is only remembered and the
    // search goes on. With documents A (user 100), B (user 100) and C (user 7) in id order, user 7
    // gets C and user 9 gets B, since a later guest document replaces an earlier one.
    for (const auto& [documentId, document] : clientStates)
    {
      const std::shared_ptr<Tandel::DocumentInfo> info = document ? document->documentInfo() : nullptr;
      const std::optional<ClientEntry> entry = info ? readClientEntry(*info) : std::nullopt;
      // A document without list information or with an unreadable entry can't be matched to a user
      // and is passed over.
      if (!entry)
        continue;
      if (entry->userId == int(actingUser.id))
        return document;
      if (entry->userId == ClientStateVideoDetail::GuestUserId)
        guest = document;
    }
    return guest;
  }

  std::vector<Fabrel::VideoInput*>
  ClientStateModel::D::getVideoInputs(const std::shared_ptr<Tandel::DocumentConnection>& document)
  {
    std::vector<Fabrel::VideoInput*> inputs = ClientStateVideoDetail::collect<Fabrel::VideoInput>(document);
    // The order matters beyond looks: getVideoElement() takes an input's place in this sorted list
    // as its id. Adding an input whose source sorts earlier therefore shifts the ids of those
    // after it.
    std::sort(inputs.begin(), inputs.end(), [](const Fabrel::VideoInput* a, const Fabrel::VideoInput* b) {
      return a->source.value() < b->source.value();
    });
    return inputs;
  }

  std::vector<Fabrel::VideoOutputSink2*>
  ClientStateModel::D::getVideoOutputs(const std::shared_ptr<Tandel::DocumentConnection>& document)
  {
    std::vector<Fabrel::VideoOutputSink2*> outputs =
      ClientStateVideoDetail::collect<Fabrel::VideoOutputSink2>(document);
    std::sort(outputs.begin(), outputs.end(), [](const Fabrel::VideoOutputSink2* a, const Fabrel::VideoOutputSink2* b) {
      return a->index.value() < b->index.value();
    });
    return outputs;
  }

  void ClientStateModel::D::getVideoList(int requestId, bool input)
  {
    // The request is answered even when no document is open or the document has no such element:
    // the array is then empty, not an error.
    QJsonArray array;
    if (input)
      for (const Fabrel::VideoInput* each : getVideoInputs(getROClientState()))
        array.append(serializeVideoInput(each));
    else
      for (const Fabrel::VideoOutputSink2* each : getVideoOutputs(getROClientState()))
        array.append(serializeVideoOutput(each));
    client.sendJson(requestId, array);
  }

  void ClientStateModel::D::getVideoElement(int requestId, bool input, const QString& elementId)
  {
    bool ok = false;
    if (input)
    {
      // Inputs are addressed by position from 0. With three inputs, "2" gives the last one, "3" is
      // not found, and "-1" or "x" is refused as a bad request because it doesn't parse as an
      // unsigned number.
      const unsigned position = elementId.toUInt(&ok, 10);
      if (!ok)
      {
        client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Input id is not integer"));
        return;
      }
      const std::vector<Fabrel::VideoInput*> inputs = getVideoInputs(getROClientState());
      if (position >= inputs.size())
      {
        client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("VideoInput not found"));
        return;
      }
      client.sendJson(requestId, serializeVideoInput(inputs[position]));
      return;
    }
    // Outputs are addressed by their "index" value, which is signed: "-1" parses here and ends as
    // not found unless an output carries that index.
    const int index = elementId.toInt(&ok, 10);
    if (!ok)
    {
      client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Output id is not integer"));
      return;
    }
    // The vector is a temporary, but the pointer outlives it: the node belongs to the document,
    // which `clientStates` keeps open.
    const Fabrel::VideoOutputSink2* output =
      ClientStateVideoDetail::findOutput(getVideoOutputs(getROClientState()), index);
    if (!output)
    {
      client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("VideoOutput not found"));
      return;
    }
    client.sendJson(requestId, serializeVideoOutput(output));
  }

  void ClientStateModel::D::setVideoOutput(int requestId, const QString& elementId, const VariantMap& parameters)
  {
    bool ok = false;
    const int index = elementId.toInt(&ok, 10);
    if (!ok)
    {
      client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Output id is not integer"));
      return;
    }
    // Changes go to the document chosen for the acting user, which can differ from the one the
    // reads use.
    const std::shared_ptr<Tandel::DocumentConnection> document = getRWClientState();
    if (!document)
    {
      client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST,
                             QStringLiteral("Can't find client-state connection for the acting user"));
      return;
    }
    // A client that published its state read-only takes no changes, as with
    // its workspaces.
    const std::shared_ptr<Tandel::DocumentInfo> info = document->documentInfo();
    // An entry that can't be read is treated like a read-only one, so a change needs a positive
    // sign that the client accepts it.
    const std::optional<ClientEntry> entry = info ? readClientEntry(*info) : std::nullopt;
    if (!entry || entry->readOnly)
    {
      client.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QStringLiteral("Client is read-only"));
      return;
    }
    // The output is looked up in the document that the transaction below is opened on, not in the
    // one for reads, because the attributes written must belong to that document.
    Fabrel::VideoOutputSink2* output = ClientStateVideoDetail::findOutput(getVideoOutputs(document), index);
    if (!output)
    {
      client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("VideoOutput not found"));
      return;
    }
    // The optionals keep "not given" apart from "given but empty": an absent member leaves its
    // attribute alone, while an empty source is written and clears it.
    std::optional<QString> source;
    if (const auto found = parameters.find(QStringLiteral("source")); found != parameters.end())
      source = ClientStateVideoDetail::parameterText(*found);
    // The value goes through Qt's conversion, so the texts "false" and "0" and the number 0 count
    // as false and other numbers as true.
    std::optional<bool> suspended;
    if (const auto found = parameters.find(QStringLiteral("suspended")); found != parameters.end())
      suspended = found->toBool();
    // Clearing the source needs no canvas; showing an item needs one open.
    if (source && !source->isEmpty() && !ClientStateVideoDetail::hasOpenCanvas(getWorkspaces()))
    {
      client.sendErrorStatus(
        requestId, ERR_CODE_BAD_REQUEST,
        QStringLiteral("Cannot assign source '%1' to video output: no canvas is currently open").arg(*source));
      return;
    }

    Async::Future<Async::Unit> committed = Async::makeFuture();
    try
    {
      // Both attributes are set in one transaction and so share one commit and one answer. The
      // transaction ends with the try block, before the continuation is attached.
      Tandel::NodeTransaction transaction(*document);
      if (source)
        transaction.setAttributeValue(output->source, *source);
      if (suspended)
        transaction.setAttributeValue(output->suspended, *suspended);
      committed = transaction.commit();
    }
    catch (...)
    {
      // An exception thrown while setting or committing becomes a failed future, so the
      // continuation below is the one place that answers, for immediate and later failures alike.
      committed = Async::makeFuture<Async::Unit>(Async::ExceptionWrapper(std::current_exception()));
    }
    // The hold keeps the core from collecting the model until the answer is sent.
    model.gcAddRef();
    // The output can be removed while the commit is under way, so the continuation holds it weakly
    // and looks again before reading it.
    const std::weak_ptr<Attrix::Node> weakOutput = output->sharedPtr();
    (void)std::move(committed).thenTry([this, requestId, weakOutput, shown = source.value_or(QString()),
                                        life = std::weak_ptr<int>(lifeToken)](Async::Try<Async::Unit> result) {
      // This check comes before any use of `this`: once the token is gone so is the model, and
      // there is neither a client to answer through nor a hold to release.
      if (life.expired())
        return;
      if (result.hasException())
      {
        const Async::ExceptionWrapper& error = result.exception();
        // The display client decides whether the item is on its open canvas
        // and whether the acting user may show it; its refusal is forwarded.
        if (error.get_exception<Tandel::NotFoundError>())
          client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                 QStringLiteral("Widget '%1' not found on the active canvas").arg(shown));
        else if (error.get_exception<Tandel::PermissionDeniedError>())
          client.sendErrorStatus(
            requestId, ERR_CODE_FORBIDDEN,
            QStringLiteral("Permission denied: cannot assign widget '%1' to video output").arg(shown));
        else
          client.sendErrorStatus(requestId, error);
      }
      else if (const std::shared_ptr<Attrix::Node> node = weakOutput.lock())
      {
        // The cast is sound because the weak pointer was made from an output. The attributes are
        // read again here, so the answer shows the values after the commit, not the ones
        // requested.
        client.sendJson(requestId, serializeVideoOutput(static_cast<const Fabrel::VideoOutputSink2*>(node.get())));
      }
      else
      {
        client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("VideoOutput not found"));
      }
      // Pairs with gcAddRef() above on success and failure alike, and comes last because the model
      // may be collected once its hold is given up.
      model.gcRelease();
    });
  }
} // namespace Callory
