#include "api/client.h"

#include "net/url.h"

namespace tobrinel::api {

namespace {

constexpr const char* kJSON = "application/json";

// Resolves "." + path against the server (made to end with "/" so that a path prefix stays) and
// builds the request. The server's own query is not carried over.
Result<net::Request> Build(std::string_view server, const char* method, const std::string& path,
                           std::optional<std::string> query = std::nullopt) {
  std::string base_text(server);
  if (base_text.empty() || base_text.back() != '/') base_text += '/';
  auto base = net::ParseUrl(base_text);
  if (!base) return Fail(base.error());
  auto ref = net::ParseUrl("." + path);
  if (!ref) return Fail(ref.error());
  net::Url u = base->Resolve(*ref);
  if (query) {
    u.has_query = true;
    u.query = *query;
  }
  net::Request req;
  req.method = method;
  req.url = u.String();
  return req;
}

Result<net::Request> WithBody(Result<net::Request> req, std::string_view content_type,
                              net::Body body) {
  if (!req) return req;
  req->headers.Set("Content-Type", content_type);
  req->body = std::move(body);
  return req;
}

template <class T>
Result<net::Request> WithJSON(Result<net::Request> req, const T& body) {
  if (!req) return req;
  auto text = ToJSON(body);
  if (!text) return Fail(text.error());
  return WithBody(std::move(req), kJSON, net::Body::Bytes(std::move(*text)));
}

std::string Seg(std::string_view param) { return net::PathEscape(param); }

}  // namespace

RequestEditorFn Bearer(std::string credential) {
  return [credential = std::move(credential)](const Context&, net::Request& req) {
    req.headers.Set("Authorization", "Bearer " + credential);
    return tobrinel::Error();
  };
}

// ---- request builders ----

Result<net::Request> NewUnregisterDeviceRequest(std::string_view server) {
  return Build(server, "DELETE", "/v1/device/");
}

Result<net::Request> NewGetConfigRequest(std::string_view server, const GetConfigParams& params) {
  auto req = Build(server, "GET", "/v1/device/config/");
  if (req && params.if_none_match) req->headers.Set("If-None-Match", *params.if_none_match);
  return req;
}

Result<net::Request> NewPostMessagesRequest(std::string_view server, const MessageList& body) {
  return WithJSON(Build(server, "POST", "/v1/device/messages/"), body);
}
Result<net::Request> NewPostMessagesRequestWithBody(std::string_view server,
                                                    std::string_view content_type, net::Body body) {
  return WithBody(Build(server, "POST", "/v1/device/messages/"), content_type, std::move(body));
}

Result<net::Request> NewStartPairingRequest(std::string_view server, const PairingRequest& body) {
  return WithJSON(Build(server, "POST", "/v1/device/pairings/"), body);
}
Result<net::Request> NewStartPairingRequestWithBody(std::string_view server,
                                                    std::string_view content_type, net::Body body) {
  return WithBody(Build(server, "POST", "/v1/device/pairings/"), content_type, std::move(body));
}

Result<net::Request> NewGetPairingRequest(std::string_view server, std::string_view pairing_id) {
  return Build(server, "GET", "/v1/device/pairings/" + Seg(pairing_id) + "/");
}

Result<net::Request> NewPollMessagesRequest(std::string_view server,
                                            const PollMessagesParams& params) {
  std::optional<std::string> query;
  if (params.wait) query = "wait=" + net::QueryEscape(std::to_string(*params.wait));
  return Build(server, "GET", "/v1/device/poll/", query);
}

Result<net::Request> NewGetDeviceSetupRequest(std::string_view server) {
  return Build(server, "GET", "/v1/device/setup/");
}

Result<net::Request> NewPutDeviceSetupRequest(std::string_view server, const DeviceSetup& body) {
  return WithJSON(Build(server, "PUT", "/v1/device/setup/"), body);
}
Result<net::Request> NewPutDeviceSetupRequestWithBody(std::string_view server,
                                                      std::string_view content_type,
                                                      net::Body body) {
  return WithBody(Build(server, "PUT", "/v1/device/setup/"), content_type, std::move(body));
}

Result<net::Request> NewGetServerTimeRequest(std::string_view server) {
  return Build(server, "GET", "/v1/device/time/");
}

Result<net::Request> NewCreateUploadRequest(std::string_view server, const UploadRequest& body) {
  return WithJSON(Build(server, "POST", "/v1/device/uploads/"), body);
}
Result<net::Request> NewCreateUploadRequestWithBody(std::string_view server,
                                                    std::string_view content_type, net::Body body) {
  return WithBody(Build(server, "POST", "/v1/device/uploads/"), content_type, std::move(body));
}

Result<net::Request> NewPresignPartsRequest(std::string_view server, std::string_view upload_id,
                                            const PresignRequest& body) {
  return WithJSON(Build(server, "POST", "/v1/device/uploads/" + Seg(upload_id) + "/parts/"), body);
}
Result<net::Request> NewPresignPartsRequestWithBody(std::string_view server,
                                                    std::string_view upload_id,
                                                    std::string_view content_type, net::Body body) {
  return WithBody(Build(server, "POST", "/v1/device/uploads/" + Seg(upload_id) + "/parts/"),
                  content_type, std::move(body));
}

Result<net::Request> NewCompleteUploadRequest(std::string_view server, std::string_view upload_id,
                                              const CompleteRequest& body) {
  return WithJSON(Build(server, "POST", "/v1/device/uploads/" + Seg(upload_id) + "/complete/"),
                  body);
}
Result<net::Request> NewCompleteUploadRequestWithBody(std::string_view server,
                                                      std::string_view upload_id,
                                                      std::string_view content_type,
                                                      net::Body body) {
  return WithBody(Build(server, "POST", "/v1/device/uploads/" + Seg(upload_id) + "/complete/"),
                  content_type, std::move(body));
}

Result<net::Request> NewAbortUploadRequest(std::string_view server, std::string_view upload_id) {
  return Build(server, "DELETE", "/v1/device/uploads/" + Seg(upload_id) + "/");
}

// ---- Client ----

RawResult Client::Perform(const Context& ctx, Result<net::Request> req, const Editors& editors) {
  if (!req) return Fail(req.error());
  for (const auto& fn : RequestEditors) {
    if (tobrinel::Error e = fn(ctx, *req)) return Fail(e);
  }
  for (const auto& fn : editors) {
    if (tobrinel::Error e = fn(ctx, *req)) return Fail(e);
  }
  return HTTPClient->Do(ctx, *req);
}

RawResult Client::UnregisterDevice(const Context& ctx, const Editors& e) {
  return Perform(ctx, NewUnregisterDeviceRequest(Server), e);
}
RawResult Client::GetConfig(const Context& ctx, const GetConfigParams& p, const Editors& e) {
  return Perform(ctx, NewGetConfigRequest(Server, p), e);
}
RawResult Client::PostMessages(const Context& ctx, const MessageList& b, const Editors& e) {
  return Perform(ctx, NewPostMessagesRequest(Server, b), e);
}
RawResult Client::PostMessagesWithBody(const Context& ctx, std::string_view ct, net::Body b,
                                       const Editors& e) {
  return Perform(ctx, NewPostMessagesRequestWithBody(Server, ct, std::move(b)), e);
}
RawResult Client::StartPairing(const Context& ctx, const PairingRequest& b, const Editors& e) {
  return Perform(ctx, NewStartPairingRequest(Server, b), e);
}
RawResult Client::StartPairingWithBody(const Context& ctx, std::string_view ct, net::Body b,
                                       const Editors& e) {
  return Perform(ctx, NewStartPairingRequestWithBody(Server, ct, std::move(b)), e);
}
RawResult Client::GetPairing(const Context& ctx, std::string_view id, const Editors& e) {
  return Perform(ctx, NewGetPairingRequest(Server, id), e);
}
RawResult Client::PollMessages(const Context& ctx, const PollMessagesParams& p, const Editors& e) {
  return Perform(ctx, NewPollMessagesRequest(Server, p), e);
}
RawResult Client::GetDeviceSetup(const Context& ctx, const Editors& e) {
  return Perform(ctx, NewGetDeviceSetupRequest(Server), e);
}
RawResult Client::PutDeviceSetup(const Context& ctx, const DeviceSetup& b, const Editors& e) {
  return Perform(ctx, NewPutDeviceSetupRequest(Server, b), e);
}
RawResult Client::PutDeviceSetupWithBody(const Context& ctx, std::string_view ct, net::Body b,
                                         const Editors& e) {
  return Perform(ctx, NewPutDeviceSetupRequestWithBody(Server, ct, std::move(b)), e);
}
RawResult Client::GetServerTime(const Context& ctx, const Editors& e) {
  return Perform(ctx, NewGetServerTimeRequest(Server), e);
}
RawResult Client::CreateUpload(const Context& ctx, const UploadRequest& b, const Editors& e) {
  return Perform(ctx, NewCreateUploadRequest(Server, b), e);
}
RawResult Client::CreateUploadWithBody(const Context& ctx, std::string_view ct, net::Body b,
                                       const Editors& e) {
  return Perform(ctx, NewCreateUploadRequestWithBody(Server, ct, std::move(b)), e);
}
RawResult Client::PresignParts(const Context& ctx, std::string_view id, const PresignRequest& b,
                               const Editors& e) {
  return Perform(ctx, NewPresignPartsRequest(Server, id, b), e);
}
RawResult Client::PresignPartsWithBody(const Context& ctx, std::string_view id, std::string_view ct,
                                       net::Body b, const Editors& e) {
  return Perform(ctx, NewPresignPartsRequestWithBody(Server, id, ct, std::move(b)), e);
}
RawResult Client::CompleteUpload(const Context& ctx, std::string_view id, const CompleteRequest& b,
                                 const Editors& e) {
  return Perform(ctx, NewCompleteUploadRequest(Server, id, b), e);
}
RawResult Client::CompleteUploadWithBody(const Context& ctx, std::string_view id,
                                         std::string_view ct, net::Body b, const Editors& e) {
  return Perform(ctx, NewCompleteUploadRequestWithBody(Server, id, ct, std::move(b)), e);
}
RawResult Client::AbortUpload(const Context& ctx, std::string_view id, const Editors& e) {
  return Perform(ctx, NewAbortUploadRequest(Server, id), e);
}

Result<std::shared_ptr<Client>> NewClient(std::string server,
                                          const std::vector<ClientOption>& options) {
  auto c = std::make_shared<Client>();
  c->Server = std::move(server);
  for (const auto& opt : options) {
    if (tobrinel::Error e = opt(*c)) return Fail(e);
  }
  if (c->Server.empty() || c->Server.back() != '/') c->Server += '/';
  if (!c->HTTPClient) c->HTTPClient = net::NewHttpClient();
  return c;
}

ClientOption WithHTTPClient(std::shared_ptr<HttpRequestDoer> doer) {
  return [doer = std::move(doer)](Client& c) {
    c.HTTPClient = doer;
    return tobrinel::Error();
  };
}

ClientOption WithRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) {
    c.RequestEditors.push_back(fn);
    return tobrinel::Error();
  };
}

// ---- parsing ----

std::string ResponseRecord::Status() const { return HTTPResponse ? HTTPResponse->status : ""; }
int ResponseRecord::StatusCode() const { return HTTPResponse ? HTTPResponse->status_code : 0; }
std::string ResponseRecord::ContentType() const {
  return HTTPResponse ? HTTPResponse->headers.Get("Content-Type") : "";
}

namespace {

// Reads and closes the body, and fills the fields every record has.
template <class R>
Result<R> Start(net::Response rsp) {
  R rec;
  auto body = rsp.ReadAll(kMaxResponseBody);
  rsp.Close();
  if (!body) return Fail(body.error());
  rec.Body = std::move(*body);
  rec.HTTPResponse = std::make_shared<net::Response>(std::move(rsp));
  return rec;
}

// Decodes the body into `field` when the status is `status` and the content type says JSON.
// An empty body decodes to nothing rather than failing, and so does a 401 body that does not
// decode: a 401 must still reach CheckStatus as a 401, whatever body and content type the server
// or a proxy put on it.
template <class T, class R>
tobrinel::Error Decode(const R& rec, int status, std::optional<T>& field) {
  if (rec.StatusCode() != status || rec.ContentType().find("json") == std::string::npos ||
      rec.Body.find_first_not_of(" \t\r\n") == std::string::npos) {
    return tobrinel::Error();
  }
  auto v = FromJSON<T>(rec.Body);
  if (!v) {
    // A 401 must reach CheckStatus as the AuthError it is, whatever its body: hiding it behind a
    // decode error would leave a revoked device retrying for ever instead of pairing anew.
    if (status == 401) return tobrinel::Error();
    return v.error();
  }
  field = std::move(*v);
  return tobrinel::Error();
}

// Runs the decoders in order; the first failure fails the call.
template <class R, class... D>
Result<R> Finish(Result<R> rec, D... decoders) {
  if (!rec) return rec;
  for (tobrinel::Error e : {decoders(*rec)...}) {
    if (e) return Fail(e);
  }
  return rec;
}

template <int S, class T, class R>
auto Field(std::optional<T> R::*member) {
  return [member](R& rec) { return Decode<T>(rec, S, rec.*member); };
}

}  // namespace

Result<UnregisterDeviceResponse> ParseUnregisterDeviceResponse(net::Response rsp) {
  using R = UnregisterDeviceResponse;
  return Finish(Start<R>(std::move(rsp)), Field<401>(&R::JSON401));
}

Result<GetConfigResponse> ParseGetConfigResponse(net::Response rsp) {
  using R = GetConfigResponse;
  auto rec = Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<401>(&R::JSON401));
  if (rec && rec->StatusCode() == 200 && rec->HTTPResponse->headers.Has("ETag")) {
    rec->Headers200 = GetConfigHeaders200{rec->HTTPResponse->headers.Get("ETag")};
  }
  return rec;
}

Result<PostMessagesResponse> ParsePostMessagesResponse(net::Response rsp) {
  using R = PostMessagesResponse;
  return Finish(Start<R>(std::move(rsp)), Field<400>(&R::JSON400), Field<401>(&R::JSON401));
}

Result<StartPairingResponse> ParseStartPairingResponse(net::Response rsp) {
  using R = StartPairingResponse;
  return Finish(Start<R>(std::move(rsp)), Field<201>(&R::JSON201), Field<400>(&R::JSON400),
                Field<429>(&R::JSON429));
}

Result<GetPairingResponse> ParseGetPairingResponse(net::Response rsp) {
  using R = GetPairingResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<401>(&R::JSON401),
                Field<404>(&R::JSON404));
}

Result<PollMessagesResponse> ParsePollMessagesResponse(net::Response rsp) {
  using R = PollMessagesResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<401>(&R::JSON401));
}

Result<GetDeviceSetupResponse> ParseGetDeviceSetupResponse(net::Response rsp) {
  using R = GetDeviceSetupResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<401>(&R::JSON401));
}

Result<PutDeviceSetupResponse> ParsePutDeviceSetupResponse(net::Response rsp) {
  using R = PutDeviceSetupResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<400>(&R::JSON400),
                Field<401>(&R::JSON401));
}

Result<GetServerTimeResponse> ParseGetServerTimeResponse(net::Response rsp) {
  using R = GetServerTimeResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<401>(&R::JSON401));
}

Result<CreateUploadResponse> ParseCreateUploadResponse(net::Response rsp) {
  using R = CreateUploadResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<201>(&R::JSON201),
                Field<400>(&R::JSON400), Field<401>(&R::JSON401));
}

Result<PresignPartsResponse> ParsePresignPartsResponse(net::Response rsp) {
  using R = PresignPartsResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<400>(&R::JSON400),
                Field<401>(&R::JSON401), Field<404>(&R::JSON404));
}

Result<CompleteUploadResponse> ParseCompleteUploadResponse(net::Response rsp) {
  using R = CompleteUploadResponse;
  return Finish(Start<R>(std::move(rsp)), Field<200>(&R::JSON200), Field<400>(&R::JSON400),
                Field<401>(&R::JSON401), Field<404>(&R::JSON404));
}

Result<AbortUploadResponse> ParseAbortUploadResponse(net::Response rsp) {
  using R = AbortUploadResponse;
  return Finish(Start<R>(std::move(rsp)), Field<401>(&R::JSON401), Field<404>(&R::JSON404));
}

// ---- ClientWithResponses ----

namespace {

template <class R>
Result<R> Then(RawResult raw, Result<R> (*parse)(net::Response)) {
  if (!raw) return Fail(raw.error());
  return parse(std::move(*raw));
}

}  // namespace

Result<UnregisterDeviceResponse> ClientWithResponses::UnregisterDeviceWithResponse(
    const Context& ctx, const Editors& e) {
  return Then(client_->UnregisterDevice(ctx, e), ParseUnregisterDeviceResponse);
}
Result<GetConfigResponse> ClientWithResponses::GetConfigWithResponse(const Context& ctx,
                                                                     const GetConfigParams& p,
                                                                     const Editors& e) {
  return Then(client_->GetConfig(ctx, p, e), ParseGetConfigResponse);
}
Result<PostMessagesResponse> ClientWithResponses::PostMessagesWithResponse(const Context& ctx,
                                                                           const MessageList& b,
                                                                           const Editors& e) {
  return Then(client_->PostMessages(ctx, b, e), ParsePostMessagesResponse);
}
Result<PostMessagesResponse> ClientWithResponses::PostMessagesWithBodyWithResponse(
    const Context& ctx, std::string_view ct, net::Body b, const Editors& e) {
  return Then(client_->PostMessagesWithBody(ctx, ct, std::move(b), e), ParsePostMessagesResponse);
}
Result<StartPairingResponse> ClientWithResponses::StartPairingWithResponse(const Context& ctx,
                                                                           const PairingRequest& b,
                                                                           const Editors& e) {
  return Then(client_->StartPairing(ctx, b, e), ParseStartPairingResponse);
}
Result<StartPairingResponse> ClientWithResponses::StartPairingWithBodyWithResponse(
    const Context& ctx, std::string_view ct, net::Body b, const Editors& e) {
  return Then(client_->StartPairingWithBody(ctx, ct, std::move(b), e), ParseStartPairingResponse);
}
Result<GetPairingResponse> ClientWithResponses::GetPairingWithResponse(const Context& ctx,
                                                                       std::string_view id,
                                                                       const Editors& e) {
  return Then(client_->GetPairing(ctx, id, e), ParseGetPairingResponse);
}
Result<PollMessagesResponse> ClientWithResponses::PollMessagesWithResponse(
    const Context& ctx, const PollMessagesParams& p, const Editors& e) {
  return Then(client_->PollMessages(ctx, p, e), ParsePollMessagesResponse);
}
Result<GetDeviceSetupResponse> ClientWithResponses::GetDeviceSetupWithResponse(const Context& ctx,
                                                                               const Editors& e) {
  return Then(client_->GetDeviceSetup(ctx, e), ParseGetDeviceSetupResponse);
}
Result<PutDeviceSetupResponse> ClientWithResponses::PutDeviceSetupWithResponse(const Context& ctx,
                                                                               const DeviceSetup& b,
                                                                               const Editors& e) {
  return Then(client_->PutDeviceSetup(ctx, b, e), ParsePutDeviceSetupResponse);
}
Result<PutDeviceSetupResponse> ClientWithResponses::PutDeviceSetupWithBodyWithResponse(
    const Context& ctx, std::string_view ct, net::Body b, const Editors& e) {
  return Then(client_->PutDeviceSetupWithBody(ctx, ct, std::move(b), e),
              ParsePutDeviceSetupResponse);
}
Result<GetServerTimeResponse> ClientWithResponses::GetServerTimeWithResponse(const Context& ctx,
                                                                             const Editors& e) {
  return Then(client_->GetServerTime(ctx, e), ParseGetServerTimeResponse);
}
Result<CreateUploadResponse> ClientWithResponses::CreateUploadWithResponse(const Context& ctx,
                                                                           const UploadRequest& b,
                                                                           const Editors& e) {
  return Then(client_->CreateUpload(ctx, b, e), ParseCreateUploadResponse);
}
Result<CreateUploadResponse> ClientWithResponses::CreateUploadWithBodyWithResponse(
    const Context& ctx, std::string_view ct, net::Body b, const Editors& e) {
  return Then(client_->CreateUploadWithBody(ctx, ct, std::move(b), e), ParseCreateUploadResponse);
}
Result<PresignPartsResponse> ClientWithResponses::PresignPartsWithResponse(const Context& ctx,
                                                                           std::string_view id,
                                                                           const PresignRequest& b,
                                                                           const Editors& e) {
  return Then(client_->PresignParts(ctx, id, b, e), ParsePresignPartsResponse);
}
Result<PresignPartsResponse> ClientWithResponses::PresignPartsWithBodyWithResponse(
    const Context& ctx, std::string_view id, std::string_view ct, net::Body b, const Editors& e) {
  return Then(client_->PresignPartsWithBody(ctx, id, ct, std::move(b), e),
              ParsePresignPartsResponse);
}
Result<CompleteUploadResponse> ClientWithResponses::CompleteUploadWithResponse(
    const Context& ctx, std::string_view id, const CompleteRequest& b, const Editors& e) {
  return Then(client_->CompleteUpload(ctx, id, b, e), ParseCompleteUploadResponse);
}
Result<CompleteUploadResponse> ClientWithResponses::CompleteUploadWithBodyWithResponse(
    const Context& ctx, std::string_view id, std::string_view ct, net::Body b, const Editors& e) {
  return Then(client_->CompleteUploadWithBody(ctx, id, ct, std::move(b), e),
              ParseCompleteUploadResponse);
}
Result<AbortUploadResponse> ClientWithResponses::AbortUploadWithResponse(const Context& ctx,
                                                                         std::string_view id,
                                                                         const Editors& e) {
  return Then(client_->AbortUpload(ctx, id, e), ParseAbortUploadResponse);
}

Result<ClientWithResponses> NewClientWithResponses(std::string server,
                                                   const std::vector<ClientOption>& options) {
  auto c = NewClient(std::move(server), options);
  if (!c) return Fail(c.error());
  return ClientWithResponses(*c);
}

}  // namespace tobrinel::api
