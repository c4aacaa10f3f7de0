// Callory/admin/AuditLogModel.hpp - the REST model of the server's audit log
// (GET /api/v1/audit-log and GET /api/v1/audit-log/export-csv): a filtered
// page of events as JSON with a link to the next page, and every matching
// event written to a private CSV file in the temporary folder that the front
// end sends as a download. The model only reads the log.
//
// Export requests with equal filters share one export and one file, across
// the models of all tokens: the waiting and answered export requests are
// kept class-wide, read and changed on the main thread only.
//
// Main thread: the operations, the list answer, the page check and the
// completion and failure steps of an export. The export file is created and
// written on the background I/O executor, one page at a time.
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/User.hpp>

#include <Async/Future.hpp>

#include <expected>
#include <memory>
#include <set>
#include <vector>

class QTemporaryFile;

namespace Callory
{
  class Callory;

  class AuditLogModel : public DocumentModel
  {
  public:
    using ExportFile = std::shared_ptr<QTemporaryFile>;

    /// The largest page a request may ask for.
    static constexpr uint32_t MaxPageSize = 10000;
    /// The page size an export reads with.
    static constexpr uint32_t ExportPageSize = 1000;
    /// The header line of an export file, without its line end.
    static const char* const CsvHeader;

    /// `callory` and `auditLog` outlive the model.
    AuditLogModel(Callory& callory, Tandel::AuditLog& auditLog, const Tandel::User& actingUser);
    ~AuditLogModel() override;

    // DocumentModel
    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] QString docId() const override;
    [[nodiscard]] QByteArray docType() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] bool hasBeenArchived() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getElementList(const Request& request, const std::type_index& elementType, const VariantMap& query) override;
    void subscribeElementList(const Request& request, const std::type_index& elementType,
                              const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& query) override;
    void subscribeElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                          const VariantMap& query) override;
    void getAsset(const Request& request, const std::type_index& elementType, const QString& elementId) override;
    void createElement(const Request& request, const std::type_index& elementType,
                       const VariantMap& parameters) override;
    void setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& parameters) override;
    void deleteElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                       const VariantMap& query) override;

    /// Fills `query` and `pagination` from the raw (not percent-decoded)
    /// query parameters; the first refusal's text otherwise.
    [[nodiscard]] static std::expected<void, QString>
    parseQuery(const VariantMap& parameters, Tandel::AuditLog::Query& query, Tandel::AuditLog::Pagination& pagination);
    /// One CSV field: quoted (inner quotes doubled) when it holds a comma, a
    /// double quote, a carriage return or a line feed; else unchanged.
    [[nodiscard]] static QString csvEscapeString(const QString& text);
    /// The CSV line of one event, ending in CR LF.
    [[nodiscard]] static QByteArray csvLine(const Tandel::AuditLogEvent& event);
    /// A new, open export file with mode 0600 and a unique name in the
    /// temporary folder, holding the header line; throws std::runtime_error
    /// when it can't be made or written.
    [[nodiscard]] static ExportFile createExportFile();
    /// Appends the events' lines as UTF-8; throws std::runtime_error when a
    /// write fails.
    static void writeData(QTemporaryFile& file, const QList<Tandel::AuditLogEvent>& events);

    /// The export requests still waiting for an export (all models).
    [[nodiscard]] static std::size_t waitingExports();
    /// The export requests answered and not yet unsubscribed (all models).
    [[nodiscard]] static std::size_t receivedExports();

  private:
    /// True (after answering code 1) when `elementType` is not AuditLogEvent.
    bool refuseElementType(const Request& request, const std::type_index& elementType);
    /// Parses, or logs and answers code 4 and gives false.
    bool parseOrRefuse(const Request& request, const VariantMap& parameters, Tandel::AuditLog::Query& query,
                       Tandel::AuditLog::Pagination& pagination);
    /// The URL of the next page: the external URL, the path, the request's
    /// filters as received, then the next page's size and cursor.
    [[nodiscard]] QString nextPageLink(const VariantMap& parameters, const Tandel::AuditLog::Pagination& next) const;
    /// Exports the pages from `pagination` onwards into `file` (made on the
    /// first page when empty); stops with "Import was cancelled" at a page
    /// check that finds nobody waiting for `query`.
    Async::Future<ExportFile> exportCSV(const Tandel::AuditLog::Query& query,
                                        const Tandel::AuditLog::Pagination& pagination, ExportFile file);
    /// Hands a finished (or, with an empty `file`, failed) export to the
    /// requests waiting for `query`; gives their ids in arrival order.
    static std::vector<int> onExportDone(const Tandel::AuditLog::Query& query, const ExportFile& file);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Callory
