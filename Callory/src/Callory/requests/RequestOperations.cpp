// Callory/requests/RequestOperations.cpp - the request operations reached from
// the entry points.
#include <Callory/core/Callory.hpp>

#include <stdexcept>

namespace Callory
{
  // Placeholder until built.
  void Callory::getServerInfo(int) { throw std::logic_error("not built"); }
  void Callory::getDocument(Request, bool, DocumentLocator, QString) { throw std::logic_error("not built"); }
  void Callory::getDocumentList(Request, bool, GoDocumentType, QString) { throw std::logic_error("not built"); }
  void Callory::setDocument(Request, DocumentLocator, QString, QString) { throw std::logic_error("not built"); }
  void Callory::createDocument(Request, GoDocumentType, QString, QString) { throw std::logic_error("not built"); }
  void Callory::deleteDocument(Request, DocumentLocator, QString) { throw std::logic_error("not built"); }
  void Callory::getElement(Request, bool, ElementLocator, QString) { throw std::logic_error("not built"); }
  void Callory::getElementList(Request, bool, DocumentLocator, GoElementType, QString)
  {
    throw std::logic_error("not built");
  }
  void Callory::getAsset(Request, ElementLocator, QString) { throw std::logic_error("not built"); }
  void Callory::setElement(Request, ElementLocator, QString, QString) { throw std::logic_error("not built"); }
  void Callory::createElement(Request, DocumentLocator, GoElementType, QString, QString)
  {
    throw std::logic_error("not built");
  }
  void Callory::deleteElement(Request, ElementLocator, QString) { throw std::logic_error("not built"); }
  void Callory::login(Request, QString) { throw std::logic_error("not built"); }
  void Callory::samlLogin(Request, QString) { throw std::logic_error("not built"); }
  void Callory::logout(Request, QString) { throw std::logic_error("not built"); }
  void Callory::getMipmapInfo(Request, QByteArray, unsigned, QString) { throw std::logic_error("not built"); }
  void Callory::getMipmapLevel(Request, QByteArray, unsigned, unsigned, QString)
  {
    throw std::logic_error("not built");
  }
  void Callory::getAssetByHash(Request, QByteArray, QString) { throw std::logic_error("not built"); }
} // namespace Callory
