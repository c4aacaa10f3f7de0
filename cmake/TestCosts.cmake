# Read by ctest in every test directory, after the directory's tests are
# listed: the run time in seconds of the tests that take longest, measured in
# a run of the whole suite on 2 cores with 4 tests at once. ctest starts the
# tests of the highest cost first. A fresh build has no measured costs yet
# (Testing/Temporary/CTestCostData.txt), so without these it would start the
# tests in the order they are listed, and a long test listed late would run
# on alone after the others had ended. Names that are not (yet) listed where
# the file is read are passed over.

set_tests_properties(
  "RestOutageStop.StopUnderAnOutageEndsWith100"
  PROPERTIES COST 33)
set_tests_properties(
  "Storage/BackupInstallation.KilledRestoresEndWholeAtTheNextStart/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  PROPERTIES COST 29)
set_tests_properties(
  "Storage/ServerStart.RepeatedStartAndStopEndOnTheServersThread/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  PROPERTIES COST 25)
set_tests_properties(
  "Storage/BrowserGatewayTest.TwoPagesWithOneTokenShareOneRestStream/Files  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES COST 24)
set_tests_properties(
  "Storage/BrowserGatewayTest.SamlSignInEndsOnTheTargetWithTheSessionStorage/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "BrowserFirstRun.MailLinksCompleteInThePlaceholderPage"
  PROPERTIES COST 22)
set_tests_properties(
  "Storage/BackupInstallation.KilledRestoresEndWholeAtTheNextStart/Files  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES COST 21)
set_tests_properties(
  "Storage/BrowserGatewayTest.PasswordSignInSendsTheCsrfTokenAndHidesTheSession/Files  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES COST 20)
set_tests_properties(
  "WebpWriter.LargeImagesCostLessThanTheirSize"
  "Storage/ServerStart.RepeatedStartAndStopEndOnTheServersThread/Files  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES COST 16)
set_tests_properties(
  "StoreSnapshot.LockstepDocumentsAreDumpedAtOnePointInTime"
  "ServiceRestart.DatabaseDropsAndReturns"
  PROPERTIES COST 15)
set_tests_properties(
  "AssetStore.DeleteAndStoreRacingKeepTheRowWithTheItem"
  PROPERTIES COST 14)
set_tests_properties(
  "BrowserFirstRun.AdministratorsPageReceivesTheNativeClientsEdit"
  "Transports/ImportDocumentTest.DocumentMovesBetweenServers/Tcp  # GetParam() = 4-byte object <01-00 00-00>"
  "Storage/BackupInstallation.RefusedRestoresChangeNothing/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  PROPERTIES COST 13)
set_tests_properties(
  "Series/RestKill.AnsweredRestWritesSurviveSigkill/Postgres  # GetParam() = 4-byte object <02-00 00-00>"
  "Fronts/UserCommandsServed.UserRoundTrip/ReverseProxyTls  # GetParam() = 4-byte object <01-00 00-00>"
  "DocumentJSONImportQueue.OneImportPerConnectionAtATime"
  "Storage/BrowserGatewayTest.WebsocketReceivesTheEditOfANativeClient/Files  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES COST 12)
set_tests_properties(
  "Storage/BackupInstallation.BackupAfterAKilledRestoreHoldsAWholeInstallation/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "PgOutage.TerminatedServerEndsWithZeroEveryTime"
  "Series/RestKill.AnsweredRestWritesSurviveSigkill/FilesCompacting  # GetParam() = 4-byte object <01-00 00-00>"
  "ServerHandShakeTest.CredentialOutcomes"
  "AssetHashes.MatchTheOracle"
  PROPERTIES COST 11)
set_tests_properties(
  "UserCommandsEndToEnd.UserRoundTrip"
  "AdminClient.SilentServerTimesOut"
  "FileModeKill.EveryAnsweredFlushSurvivesAKillDuringCompaction"
  "HttpsThroughPort.uploadsReachTheBackendWhole"
  "FileWatcherTest.WatchedFileChangesAreDebounced"
  PROPERTIES COST 10)
set_tests_properties(
  "DatabaseSetup.ReadmePostgresWayRunsAsWritten"
  "DocumentConnectionTest.DeepChainIsIntroducedAndHiddenWithoutRecursion"
  "ServerHandShakeTest.BrokenStartsAreClosedWithoutAnswer"
  "FileModeKill.EveryAnsweredFlushSurvivesAKill"
  "PgOutage.AnsweredTokensAndGrantsSurviveImmediateStops"
  "RunScript.FirstRunThenSecondRun"
  PROPERTIES COST 9)
set_tests_properties(
  "Series/RestKill.AnsweredRestWritesSurviveSigkill/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "NetBridgeToolTest.StandbyClosesTheListeningSocket"
  "ServerConnectionTest.ReconnectWindow"
  "Storage/VideoRelayTest.TwoReceiversShareEveryFrame/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "UploadReaderPoolTest.ReaderAtItsLimitIsKilledAndReplaced"
  PROPERTIES COST 8)
set_tests_properties(
  "HttpServing.headDeadlineRunsPerReadWithinATotalBound"
  "DocumentLoading.ReturningClientPostponesTheUnload"
  "Storage/HostileUploadRequestTest.HostilePdfsMeetTheirLimitsWhileOtherUploadsAreServed/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "Storage/AssetUploadBoundsServer.PartialUploadOfAGoneConnectionIsCollected/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "WatchdogTest.ReportingHostKeepsProcessAlive"
  "Storage/HostileUploadRequestTest.BusyReadersAnswer503AndTheFileIsReadLater/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "Storage/BackupInstallation.BackupAfterAKilledRestoreHoldsAWholeInstallation/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "ProxyTls.clientHelloFloodLeavesOthersServed"
  "Storage/AssetUploadBoundsServer.PartialUploadOfAGoneConnectionIsCollected/Files  # GetParam() = 4-byte object <00-00 00-00>"
  PROPERTIES COST 7)
set_tests_properties(
  "AssetCollectionTest.UnreferencedAssetGoesAfterTheGracePeriod"
  "ServerHandShakeTest.ProtocolChoice"
  "UploadReaderPoolTest.BusyPoolAnswersBusyAndLaterServes"
  "AdminClientRealPort.ForeignCertificateIsRefused"
  "ServiceProgramPort8090.HeldRestPortRestartsNoSoonerThanFiveSeconds"
  "Supervisor.EarlyFailureRestartsOneIntervalAfterTheLastStart"
  "Storage/DurableAnswerHttpTest.ChangeTheStoreCannotWriteIsAnsweredWithAnError/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "ServerHandShakeTest.Deadline"
  PROPERTIES COST 6)
set_tests_properties(
  "AssetTransferTest.UploadAndDownloadTwoHundredMegabytes"
  "DatabaseSetup.ServerStartsOnTheWrittenKeys"
  "HostilePeer.GuessesFromManyAddressesHitTheServerBudget"
  "ProxyTls.stalledHandshakeEndsAtTheDeadline"
  "AdminClientRealPort.ReloadCertsServesTheNewCertificate"
  "WsBridge.TheBudgetClosesWhoHoldsTheMostFirst"
  "WsBridge.NonReadingMembersAreClosed"
  "ServerProgramTest.DatabaseLossEndsWith100AfterStop"
  "ExitCodes.StoppedDatabaseEndsTheProxiedServerWith100"
  PROPERTIES COST 5)
set_tests_properties(
  "TokenValidationDatabaseTest.DatabaseDownAnswersSqlQueryFailed"
  "ServerStartFailure.ClosesTheListener"
  "Fronts/UserCommandsServed.ConcurrentCommandKeepsItsToken/ReverseProxyTls  # GetParam() = 4-byte object <01-00 00-00>"
  "TlsTransportTest.RefusedAndUnanswered"
  "DocumentJSONRequests.ImportRefusesWhatCannotBecomeADocument"
  "ServerHandShakeTest.LateCheckAfterDeadlineAdmitsNobody"
  "RestKillUpload.LeftoversOfAKilledUploadGoAtTheNextStart"
  "DatabaseSetup.RootUsesThePostgresSystemUserOnThePeerSocket"
  "WatchdogTest.SwitchedOffIgnoresSilentHost"
  "WatchdogDeathTest.AbortsWhenHostStopsReporting"
  "TlsKeyPairTest.EveryKeyEncodingLoadsWithItsChain"
  "PgOutage.LostDatabaseEndsWith100AndLosesNoAcknowledgedChange"
  "FileSync.TwoHundredMegabytes"
  "Storage/AssetUploadBoundsServer.UploadsBeyondTheConnectionBoundsAreRefused/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "Storage/BackupInstallation.RefusedRestoresChangeNothing/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "PgOutage.SynchronousCommitFollowsTheSetting"
  "SamlLoginHandlerTest.SignedResponseAndBothSignedAreAccepted"
  "NormalizeDepthTree.DeepChainNeedsNoRecursion"
  "Storage/FlushTest.WaitsForStorageAndDatabase/PostgreSQL  # GetParam() = 4-byte object <01-00 00-00>"
  "BufferBudget.OutputOfNonReadingGuestsStaysWithinTheBudget"
  "Storage/AssetUploadBoundsServer.UploadsBeyondTheConnectionBoundsAreRefused/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "Storages/BackupRoundTrip.RestoreGivesBackDocumentsAndAssets/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "TlsSocketTest.HostAndAddressChecks"
  "Storage/InternalServerAccounts.InternalUserAndMembership/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "Storages/BackupRoundTrip.RelativeBackupPathThroughTheProgram/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "DurableFlushTest.FullDiskHoldsTheFlushAndRefusesCreation"
  PROPERTIES COST 4)
set_tests_properties(
  "Storage/WidgetUploadFullDiskTest.UploadOnAFullDiskIsAnsweredWithTheReasonAndLeavesNothing/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "SamlLoginHandlerTest.ValidResponseGivesTheSamlLoginCall"
  "Storage/AuthLoopbackTest.OwnersTokenGetsThroughWhileItsAddressGuesses/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "DocumentPasswordThrottle.BundleOfWrongPasswordsIsPacedAndTheRightOneStillWorks"
  "Fronts/UserCommandsServed.UserRoundTrip/Port8090  # GetParam() = 4-byte object <00-00 00-00>"
  "Storage/FlushTest.WaitsForPasswordWork/PostgreSQL  # GetParam() = 4-byte object <01-00 00-00>"
  "AssetUploadBounds.PartialFilesLeftByACrashAreRemovedAtStart"
  "Storage/WidgetUploadFullDiskTest.UploadOnAFullDiskIsAnsweredWithTheReasonAndLeavesNothing/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "HostilePeer.GuessedTokensAreAnsweredAfterAGrowingWait"
  "NetBridgeToolTest.SamplesThenTwentyRepeatsThenNothing"
  "ServerStartInternal.ReadyAfterListing"
  "Storage/InternalServerAccounts.InternalUserAndMembership/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "UploadReaderPoolTest.DefaultLimitsReadOrdinaryFiles"
  "LayeringCheck"
  "DeclaredSize.EmbeddedImagesAboveTheBudgetAreRefusedBeforeTheDecode"
  "BinaryDataTest.NumbersIgnoreTheProcessLocale"
  "MipmapHandlerTest.PdfLevels"
  "WatchdogDeathTest.NamesOnlyTheSilentHosts"
  "HostilePeerTest.StalledUnfinishedMessageClosesTheConnection"
  "UserCommandsEndToEnd.ConcurrentCommandKeepsItsToken"
  "Storage/AuthAdminTest.BlockingAndResetCloseConnections/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "RunScript.HeldPortPrintsTheCodeAndTheLogFile"
  "Storage/PermissionAdminTest.Refusals/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "HttpServing.headerAndIdleTimeoutsCloseConnections"
  "Storage/FlushTest.BrokenBundle/PostgreSQL  # GetParam() = 4-byte object <01-00 00-00>"
  "ServerHandShakeTest.ConnectionPasswordInProcessAndOverTcp"
  "Storage/PermissionAdminTest.OwnershipTransfer/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "Stores/ExactValues.FullPrecisionSurvivesARestart/Postgres  # GetParam() = 4-byte object <02-00 00-00>"
  "Storages/BackupRoundTrip.RecordsTheProgramVersionAndRestoresAnOlderBackup/Postgres  # GetParam() = 4-byte object <01-00 00-00>"
  "TcpTransportTest.FlowControlAgainstAStalledReader"
  "Storage/PermissionAdminTest.Refusals/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "Storage/LoginTest.KeySetTable/Files  # GetParam() = 4-byte object <00-00 00-00>"
  "Storage/FlushTest.ConnectionGoneBeforeAnswer/PostgreSQL  # GetParam() = 4-byte object <01-00 00-00>"
  PROPERTIES COST 3)
