// The signer routes hand the request to the signing-intent service and
// answer its verdict; every refusal or failure of the service is a 403.
#include "daemon/routes/operations.h"
#include "daemon/responses.h"

namespace qm::daemon::routes {

namespace {

namespace signer = security::signer_daemon;

http::HttpResponse ask_signer(const AppState& state, const signer::SignerRequest& request) {
  auto answer = state.signer.process(request);
  if (!answer.ok()) return error_response(403, answer.error());
  return respond(*answer);
}

}  // namespace

http::HttpResponse signer_preview(AppState state, const http::Headers&, security::policy::SigningIntent intent) {
  return ask_signer(state, signer::PreviewRequest{std::move(intent)});
}

http::HttpResponse signer_approve(AppState state, const http::Headers&, SignerIdRequest request) {
  return ask_signer(state, signer::ApproveRequest{std::move(request.request_id)});
}

http::HttpResponse signer_sign(AppState state, const http::Headers&, SignerIdRequest request) {
  return ask_signer(state, signer::SignRequest{std::move(request.request_id)});
}

http::HttpResponse signer_deny(AppState state, const http::Headers&, SignerIdRequest request) {
  return ask_signer(state, signer::DenyRequest{std::move(request.request_id)});
}

}  // namespace qm::daemon::routes
