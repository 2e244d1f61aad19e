// The device REST API client. Every operation comes in a raw form on Client (returns the HTTP
// response, its body unread) and a parsed form on ClientWithResponses (reads the body and decodes
// it by status). Paths are resolved against the server's base URL, so a base with a path prefix
// keeps it: the base https://h/api gives https://h/api/v1/device/config/.
//
// Callers judge a response with CheckStatus (transport.h) and must not act on an empty JSON<status>
// field; RequireJSON turns that case into an error.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/schemas.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace tobrinel::api {

// Anything that performs HTTP requests: the agent's net::HttpClient.
using HttpRequestDoer = net::HttpClient;

// May change an outgoing request; an error aborts the call.
using RequestEditorFn = std::function<tobrinel::Error(const Context&, net::Request&)>;
using Editors = std::vector<RequestEditorFn>;

// Sets "Authorization" to "Bearer " + credential, replacing any earlier value.
RequestEditorFn Bearer(std::string credential);

// The largest response body the parsed forms read; a server that sends more gets an error, not
// unbounded memory.
inline constexpr std::uint64_t kMaxResponseBody = 32ull << 20;

struct GetConfigParams {
  std::optional<std::string> if_none_match;  // the cached entity tag, sent as is
};

struct PollMessagesParams {
  std::optional<std::int64_t> wait;  // seconds for the server to hold the request open
};

// ---- request builders ----

Result<net::Request> NewUnregisterDeviceRequest(std::string_view server);
Result<net::Request> NewGetConfigRequest(std::string_view server, const GetConfigParams& params);
Result<net::Request> NewPostMessagesRequest(std::string_view server, const MessageList& body);
Result<net::Request> NewPostMessagesRequestWithBody(std::string_view server,
                                                    std::string_view content_type, net::Body body);
Result<net::Request> NewStartPairingRequest(std::string_view server, const PairingRequest& body);
Result<net::Request> NewStartPairingRequestWithBody(std::string_view server,
                                                    std::string_view content_type, net::Body body);
Result<net::Request> NewGetPairingRequest(std::string_view server, std::string_view pairing_id);
Result<net::Request> NewPollMessagesRequest(std::string_view server,
                                            const PollMessagesParams& params);
Result<net::Request> NewGetDeviceSetupRequest(std::string_view server);
Result<net::Request> NewPutDeviceSetupRequest(std::string_view server, const DeviceSetup& body);
Result<net::Request> NewPutDeviceSetupRequestWithBody(std::string_view server,
                                                      std::string_view content_type,
                                                      net::Body body);
Result<net::Request> NewGetServerTimeRequest(std::string_view server);
Result<net::Request> NewCreateUploadRequest(std::string_view server, const UploadRequest& body);
Result<net::Request> NewCreateUploadRequestWithBody(std::string_view server,
                                                    std::string_view content_type, net::Body body);
Result<net::Request> NewPresignPartsRequest(std::string_view server, std::string_view upload_id,
                                            const PresignRequest& body);
Result<net::Request> NewPresignPartsRequestWithBody(std::string_view server,
                                                    std::string_view upload_id,
                                                    std::string_view content_type, net::Body body);
Result<net::Request> NewCompleteUploadRequest(std::string_view server, std::string_view upload_id,
                                              const CompleteRequest& body);
Result<net::Request> NewCompleteUploadRequestWithBody(std::string_view server,
                                                      std::string_view upload_id,
                                                      std::string_view content_type,
                                                      net::Body body);
Result<net::Request> NewAbortUploadRequest(std::string_view server, std::string_view upload_id);

// ---- raw operations ----

using RawResult = Result<net::Response>;

class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual RawResult UnregisterDevice(const Context& ctx, const Editors& editors = {}) = 0;
  virtual RawResult GetConfig(const Context& ctx, const GetConfigParams& params,
                              const Editors& editors = {}) = 0;
  virtual RawResult PostMessages(const Context& ctx, const MessageList& body,
                                 const Editors& editors = {}) = 0;
  virtual RawResult PostMessagesWithBody(const Context& ctx, std::string_view content_type,
                                         net::Body body, const Editors& editors = {}) = 0;
  virtual RawResult StartPairing(const Context& ctx, const PairingRequest& body,
                                 const Editors& editors = {}) = 0;
  virtual RawResult StartPairingWithBody(const Context& ctx, std::string_view content_type,
                                         net::Body body, const Editors& editors = {}) = 0;
  virtual RawResult GetPairing(const Context& ctx, std::string_view pairing_id,
                               const Editors& editors = {}) = 0;
  virtual RawResult PollMessages(const Context& ctx, const PollMessagesParams& params,
                                 const Editors& editors = {}) = 0;
  virtual RawResult GetDeviceSetup(const Context& ctx, const Editors& editors = {}) = 0;
  virtual RawResult PutDeviceSetup(const Context& ctx, const DeviceSetup& body,
                                   const Editors& editors = {}) = 0;
  virtual RawResult PutDeviceSetupWithBody(const Context& ctx, std::string_view content_type,
                                           net::Body body, const Editors& editors = {}) = 0;
  virtual RawResult GetServerTime(const Context& ctx, const Editors& editors = {}) = 0;
  virtual RawResult CreateUpload(const Context& ctx, const UploadRequest& body,
                                 const Editors& editors = {}) = 0;
  virtual RawResult CreateUploadWithBody(const Context& ctx, std::string_view content_type,
                                         net::Body body, const Editors& editors = {}) = 0;
  virtual RawResult PresignParts(const Context& ctx, std::string_view upload_id,
                                 const PresignRequest& body, const Editors& editors = {}) = 0;
  virtual RawResult PresignPartsWithBody(const Context& ctx, std::string_view upload_id,
                                         std::string_view content_type, net::Body body,
                                         const Editors& editors = {}) = 0;
  virtual RawResult CompleteUpload(const Context& ctx, std::string_view upload_id,
                                   const CompleteRequest& body, const Editors& editors = {}) = 0;
  virtual RawResult CompleteUploadWithBody(const Context& ctx, std::string_view upload_id,
                                           std::string_view content_type, net::Body body,
                                           const Editors& editors = {}) = 0;
  virtual RawResult AbortUpload(const Context& ctx, std::string_view upload_id,
                                const Editors& editors = {}) = 0;
};

class Client;
// Changes a client under construction; the first failing option's error ends NewClient.
using ClientOption = std::function<tobrinel::Error(Client&)>;

class Client final : public ClientInterface {
 public:
  // The base URL; NewClient makes it end with "/".
  std::string Server;
  // The request performer (what the API description calls the client's `Client`).
  std::shared_ptr<HttpRequestDoer> HTTPClient;
  // Applied to every request, in order, before the editors of the call.
  std::vector<RequestEditorFn> RequestEditors;

  RawResult UnregisterDevice(const Context& ctx, const Editors& editors = {}) override;
  RawResult GetConfig(const Context& ctx, const GetConfigParams& params,
                      const Editors& editors = {}) override;
  RawResult PostMessages(const Context& ctx, const MessageList& body,
                         const Editors& editors = {}) override;
  RawResult PostMessagesWithBody(const Context& ctx, std::string_view content_type, net::Body body,
                                 const Editors& editors = {}) override;
  RawResult StartPairing(const Context& ctx, const PairingRequest& body,
                         const Editors& editors = {}) override;
  RawResult StartPairingWithBody(const Context& ctx, std::string_view content_type, net::Body body,
                                 const Editors& editors = {}) override;
  RawResult GetPairing(const Context& ctx, std::string_view pairing_id,
                       const Editors& editors = {}) override;
  RawResult PollMessages(const Context& ctx, const PollMessagesParams& params,
                         const Editors& editors = {}) override;
  RawResult GetDeviceSetup(const Context& ctx, const Editors& editors = {}) override;
  RawResult PutDeviceSetup(const Context& ctx, const DeviceSetup& body,
                           const Editors& editors = {}) override;
  RawResult PutDeviceSetupWithBody(const Context& ctx, std::string_view content_type,
                                   net::Body body, const Editors& editors = {}) override;
  RawResult GetServerTime(const Context& ctx, const Editors& editors = {}) override;
  RawResult CreateUpload(const Context& ctx, const UploadRequest& body,
                         const Editors& editors = {}) override;
  RawResult CreateUploadWithBody(const Context& ctx, std::string_view content_type, net::Body body,
                                 const Editors& editors = {}) override;
  RawResult PresignParts(const Context& ctx, std::string_view upload_id, const PresignRequest& body,
                         const Editors& editors = {}) override;
  RawResult PresignPartsWithBody(const Context& ctx, std::string_view upload_id,
                                 std::string_view content_type, net::Body body,
                                 const Editors& editors = {}) override;
  RawResult CompleteUpload(const Context& ctx, std::string_view upload_id,
                           const CompleteRequest& body, const Editors& editors = {}) override;
  RawResult CompleteUploadWithBody(const Context& ctx, std::string_view upload_id,
                                   std::string_view content_type, net::Body body,
                                   const Editors& editors = {}) override;
  RawResult AbortUpload(const Context& ctx, std::string_view upload_id,
                        const Editors& editors = {}) override;

 private:
  // Applies the client's editors, then the call's, then performs the request.
  RawResult Perform(const Context& ctx, Result<net::Request> req, const Editors& editors);
};

// Applies the options in order, makes the server end with "/", and uses a default HTTP client
// when no option set one.
Result<std::shared_ptr<Client>> NewClient(std::string server,
                                          const std::vector<ClientOption>& options = {});
ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer);
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// ---- parsed responses ----

// What every response record has: the body read whole and the response it came with (its body
// already consumed). HTTPResponse is empty only in a default-made record.
struct ResponseRecord {
  std::string Body;
  std::shared_ptr<net::Response> HTTPResponse;

  // The status line ("200 OK"); empty without a response.
  std::string Status() const;
  // 0 without a response.
  int StatusCode() const;
  std::string ContentType() const;
  const std::string& GetBody() const { return Body; }
};

struct UnregisterDeviceResponse : ResponseRecord {
  std::optional<Error> JSON401;
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct GetConfigHeaders200 {
  std::string ETag;
};

struct GetConfigResponse : ResponseRecord {
  std::optional<DeviceConfig> JSON200;
  std::optional<Error> JSON401;
  // The entity tag of a 200 answer, when the server sent one.
  std::optional<GetConfigHeaders200> Headers200;
  const std::optional<DeviceConfig>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
  const std::optional<GetConfigHeaders200>& GetHeaders200() const { return Headers200; }
};

struct PostMessagesResponse : ResponseRecord {
  std::optional<Error> JSON400;
  std::optional<Error> JSON401;
  const std::optional<Error>& GetJSON400() const { return JSON400; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct StartPairingResponse : ResponseRecord {
  std::optional<PairingStarted> JSON201;
  std::optional<Error> JSON400;
  std::optional<Error> JSON429;
  const std::optional<PairingStarted>& GetJSON201() const { return JSON201; }
  const std::optional<Error>& GetJSON400() const { return JSON400; }
  const std::optional<Error>& GetJSON429() const { return JSON429; }
};

struct GetPairingResponse : ResponseRecord {
  std::optional<PairingStatus> JSON200;
  std::optional<Error> JSON401;
  std::optional<Error> JSON404;
  const std::optional<PairingStatus>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
  const std::optional<Error>& GetJSON404() const { return JSON404; }
};

struct PollMessagesResponse : ResponseRecord {
  std::optional<MessageList> JSON200;
  std::optional<Error> JSON401;
  const std::optional<MessageList>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct GetDeviceSetupResponse : ResponseRecord {
  std::optional<DeviceSetup> JSON200;
  std::optional<Error> JSON401;
  const std::optional<DeviceSetup>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct PutDeviceSetupResponse : ResponseRecord {
  std::optional<DeviceSetup> JSON200;
  std::optional<Error> JSON400;
  std::optional<Error> JSON401;
  const std::optional<DeviceSetup>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON400() const { return JSON400; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct GetServerTimeResponse : ResponseRecord {
  std::optional<ServerTime> JSON200;
  std::optional<Error> JSON401;
  const std::optional<ServerTime>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct CreateUploadResponse : ResponseRecord {
  std::optional<Upload> JSON200;
  std::optional<Upload> JSON201;
  std::optional<Error> JSON400;
  std::optional<Error> JSON401;
  const std::optional<Upload>& GetJSON200() const { return JSON200; }
  const std::optional<Upload>& GetJSON201() const { return JSON201; }
  const std::optional<Error>& GetJSON400() const { return JSON400; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
};

struct PresignPartsResponse : ResponseRecord {
  std::optional<PresignedParts> JSON200;
  std::optional<Error> JSON400;
  std::optional<Error> JSON401;
  std::optional<Error> JSON404;
  const std::optional<PresignedParts>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON400() const { return JSON400; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
  const std::optional<Error>& GetJSON404() const { return JSON404; }
};

struct CompleteUploadResponse : ResponseRecord {
  std::optional<CompletedUpload> JSON200;
  std::optional<Error> JSON400;
  std::optional<Error> JSON401;
  std::optional<Error> JSON404;
  const std::optional<CompletedUpload>& GetJSON200() const { return JSON200; }
  const std::optional<Error>& GetJSON400() const { return JSON400; }
  const std::optional<Error>& GetJSON401() const { return JSON401; }
  const std::optional<Error>& GetJSON404() const { return JSON404; }
};

struct AbortUploadResponse : ResponseRecord {
  std::optional<Error> JSON401;
  std::optional<Error> JSON404;
  const std::optional<Error>& GetJSON401() const { return JSON401; }
  const std::optional<Error>& GetJSON404() const { return JSON404; }
};

// Read the whole body (at most kMaxResponseBody), close it, and decode it into the field of the
// status when the content type mentions "json". A body that does not decode fails the call; an
// empty body leaves the field empty.
Result<UnregisterDeviceResponse> ParseUnregisterDeviceResponse(net::Response rsp);
Result<GetConfigResponse> ParseGetConfigResponse(net::Response rsp);
Result<PostMessagesResponse> ParsePostMessagesResponse(net::Response rsp);
Result<StartPairingResponse> ParseStartPairingResponse(net::Response rsp);
Result<GetPairingResponse> ParseGetPairingResponse(net::Response rsp);
Result<PollMessagesResponse> ParsePollMessagesResponse(net::Response rsp);
Result<GetDeviceSetupResponse> ParseGetDeviceSetupResponse(net::Response rsp);
Result<PutDeviceSetupResponse> ParsePutDeviceSetupResponse(net::Response rsp);
Result<GetServerTimeResponse> ParseGetServerTimeResponse(net::Response rsp);
Result<CreateUploadResponse> ParseCreateUploadResponse(net::Response rsp);
Result<PresignPartsResponse> ParsePresignPartsResponse(net::Response rsp);
Result<CompleteUploadResponse> ParseCompleteUploadResponse(net::Response rsp);
Result<AbortUploadResponse> ParseAbortUploadResponse(net::Response rsp);

class ClientWithResponses {
 public:
  explicit ClientWithResponses(std::shared_ptr<ClientInterface> client)
      : client_(std::move(client)) {}

  Result<UnregisterDeviceResponse> UnregisterDeviceWithResponse(const Context& ctx,
                                                                const Editors& editors = {});
  Result<GetConfigResponse> GetConfigWithResponse(const Context& ctx, const GetConfigParams& params,
                                                  const Editors& editors = {});
  Result<PostMessagesResponse> PostMessagesWithResponse(const Context& ctx, const MessageList& body,
                                                        const Editors& editors = {});
  Result<PostMessagesResponse> PostMessagesWithBodyWithResponse(const Context& ctx,
                                                                std::string_view content_type,
                                                                net::Body body,
                                                                const Editors& editors = {});
  Result<StartPairingResponse> StartPairingWithResponse(const Context& ctx,
                                                        const PairingRequest& body,
                                                        const Editors& editors = {});
  Result<StartPairingResponse> StartPairingWithBodyWithResponse(const Context& ctx,
                                                                std::string_view content_type,
                                                                net::Body body,
                                                                const Editors& editors = {});
  Result<GetPairingResponse> GetPairingWithResponse(const Context& ctx, std::string_view pairing_id,
                                                    const Editors& editors = {});
  Result<PollMessagesResponse> PollMessagesWithResponse(const Context& ctx,
                                                        const PollMessagesParams& params,
                                                        const Editors& editors = {});
  Result<GetDeviceSetupResponse> GetDeviceSetupWithResponse(const Context& ctx,
                                                            const Editors& editors = {});
  Result<PutDeviceSetupResponse> PutDeviceSetupWithResponse(const Context& ctx,
                                                            const DeviceSetup& body,
                                                            const Editors& editors = {});
  Result<PutDeviceSetupResponse> PutDeviceSetupWithBodyWithResponse(const Context& ctx,
                                                                    std::string_view content_type,
                                                                    net::Body body,
                                                                    const Editors& editors = {});
  Result<GetServerTimeResponse> GetServerTimeWithResponse(const Context& ctx,
                                                          const Editors& editors = {});
  Result<CreateUploadResponse> CreateUploadWithResponse(const Context& ctx,
                                                        const UploadRequest& body,
                                                        const Editors& editors = {});
  Result<CreateUploadResponse> CreateUploadWithBodyWithResponse(const Context& ctx,
                                                                std::string_view content_type,
                                                                net::Body body,
                                                                const Editors& editors = {});
  Result<PresignPartsResponse> PresignPartsWithResponse(const Context& ctx,
                                                        std::string_view upload_id,
                                                        const PresignRequest& body,
                                                        const Editors& editors = {});
  Result<PresignPartsResponse> PresignPartsWithBodyWithResponse(const Context& ctx,
                                                                std::string_view upload_id,
                                                                std::string_view content_type,
                                                                net::Body body,
                                                                const Editors& editors = {});
  Result<CompleteUploadResponse> CompleteUploadWithResponse(const Context& ctx,
                                                            std::string_view upload_id,
                                                            const CompleteRequest& body,
                                                            const Editors& editors = {});
  Result<CompleteUploadResponse> CompleteUploadWithBodyWithResponse(const Context& ctx,
                                                                    std::string_view upload_id,
                                                                    std::string_view content_type,
                                                                    net::Body body,
                                                                    const Editors& editors = {});
  Result<AbortUploadResponse> AbortUploadWithResponse(const Context& ctx,
                                                      std::string_view upload_id,
                                                      const Editors& editors = {});

  ClientInterface& client() { return *client_; }

 private:
  std::shared_ptr<ClientInterface> client_;
};

Result<ClientWithResponses> NewClientWithResponses(std::string server,
                                                   const std::vector<ClientOption>& options = {});

}  // namespace tobrinel::api
