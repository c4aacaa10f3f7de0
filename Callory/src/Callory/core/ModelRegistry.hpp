// Callory/core/ModelRegistry.hpp - the registries of REST models: one indexed
// collection of entries (token, client address, last access, model) per
// model kind, searchable by model, by token, by the acting user's id, by
// token and client address and, for document models, by token, client
// address and document id. Main thread only; included by the core's sources
// alone (Boost.MultiIndex stays out of the public headers).
#pragma once

#include <Callory/core/DocumentListModel.hpp>
#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>

#include <boost/multi_index/composite_key.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <chrono>
#include <cstdint>
#include <memory>

namespace Callory
{
  using SteadyTime = std::chrono::steady_clock::time_point;

  template <typename Model>
  struct ModelRegistryEntry
  {
    Tandel::TokenHash token;
    /// Empty in the registries keyed by token alone.
    QByteArray clientAddress;
    /// Not part of any key: refreshed in place on every lookup that finds it.
    mutable SteadyTime lastAccess;
    std::shared_ptr<Model> model;
  };

  namespace Registry
  {
    struct ByModel
    {};
    struct ByToken
    {};
    struct ByUser
    {};
    struct ByTokenAddress
    {};
    struct ByTokenAddressDoc
    {};

    template <typename Model>
    struct ModelKey
    {
      using result_type = const Model*;
      result_type operator()(const ModelRegistryEntry<Model>& e) const { return e.model.get(); }
    };
    template <typename Model>
    struct TokenKey
    {
      using result_type = QString;
      result_type operator()(const ModelRegistryEntry<Model>& e) const { return e.token.hash(); }
    };
    template <typename Model>
    struct AddressKey
    {
      using result_type = QByteArray;
      result_type operator()(const ModelRegistryEntry<Model>& e) const { return e.clientAddress; }
    };
    /// The acting user's id; a model's acting user changes only to a newer
    /// record of the same user, so the key never moves.
    template <typename Model>
    struct UserIdKey
    {
      using result_type = int32_t;
      result_type operator()(const ModelRegistryEntry<Model>& e) const
      {
        return e.model ? e.model->actingUser().id : 0;
      }
    };
    struct DocIdKey
    {
      using result_type = QString;
      result_type operator()(const ModelRegistryEntry<DocumentModel>& e) const
      {
        return e.model ? e.model->docId() : QString();
      }
    };

    namespace bmi = boost::multi_index;

    using DocumentEntry = ModelRegistryEntry<DocumentModel>;
    using ListEntry = ModelRegistryEntry<DocumentListModel>;

    using DocumentRegistry = bmi::multi_index_container<
      DocumentEntry,
      bmi::indexed_by<
        bmi::ordered_unique<bmi::tag<ByModel>, ModelKey<DocumentModel>>,
        bmi::ordered_non_unique<bmi::tag<ByToken>, TokenKey<DocumentModel>>,
        bmi::ordered_non_unique<bmi::tag<ByUser>, UserIdKey<DocumentModel>>,
        bmi::ordered_non_unique<bmi::tag<ByTokenAddress>,
                                bmi::composite_key<DocumentEntry, TokenKey<DocumentModel>, AddressKey<DocumentModel>>>,
        bmi::ordered_unique<bmi::tag<ByTokenAddressDoc>, bmi::composite_key<DocumentEntry, TokenKey<DocumentModel>,
                                                                            AddressKey<DocumentModel>, DocIdKey>>>>;

    using ListRegistry = bmi::multi_index_container<
      ListEntry, bmi::indexed_by<bmi::ordered_unique<bmi::tag<ByModel>, ModelKey<DocumentListModel>>,
                                 bmi::ordered_non_unique<bmi::tag<ByToken>, TokenKey<DocumentListModel>>,
                                 bmi::ordered_non_unique<bmi::tag<ByUser>, UserIdKey<DocumentListModel>>,
                                 bmi::ordered_unique<bmi::tag<ByTokenAddress>,
                                                     bmi::composite_key<ListEntry, TokenKey<DocumentListModel>,
                                                                        AddressKey<DocumentListModel>>>>>;
  } // namespace Registry

  using DocumentRegistry = Registry::DocumentRegistry;
  using ListRegistry = Registry::ListRegistry;
} // namespace Callory
