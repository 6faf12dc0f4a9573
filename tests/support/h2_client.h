// A cleartext HTTP/2 client on nghttp2's client session, for tests and
// benchmarks that need what curl will not do: many streams on one
// connection whose bodies are sent in part and left open, and the reset
// code of each stream the server refuses.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace qm::test {

class H2Client {
 public:
  struct Stream {
    std::shared_ptr<const std::string> body;
    std::size_t sent = 0;  // body bytes handed to the socket
    bool end = false;      // END_STREAM once the body is sent
    bool deferred = false;
    int status = 0;        // of the answer, 0 while none
    std::string headers;   // of the answer, "name: value\r\n" each
    std::string answer;
    std::optional<std::uint32_t> reset;  // the error code of a RST_STREAM received
    bool closed = false;
    std::uint32_t close_code = 0;  // the error code it closed with, either side's
  };

  struct Options {
    // The INITIAL_WINDOW_SIZE it announces; when set, it also sends no
    // WINDOW_UPDATE of its own (open_window() does).
    std::optional<std::uint32_t> initial_window;
    // SO_RCVBUF before connecting: a small one keeps the server's text in
    // its own socket rather than this one's.
    std::optional<int> receive_buffer;
    // The most one read takes from the socket (64 KiB when unset).
    std::optional<std::size_t> read_size;
  };

  // Connects to 127.0.0.1:port; the preface and settings go out with the
  // first write (flush, sync or run_until).
  explicit H2Client(int port, Options options = {});
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0 && session_ != nullptr; }

  // Opens a stream with `headers` (name, value) after the pseudo-headers. The
  // body is sent as the windows allow; without `end` the stream stays open
  // after it until finish(). The stream id, or -1.
  std::int32_t open(const std::string& method, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& headers,
                    std::shared_ptr<const std::string> body, bool end);
  // Sends END_STREAM once the stream's body is out.
  void finish(std::int32_t id);
  // RST_STREAM with `code` for the stream.
  void reset(std::int32_t id, std::uint32_t code);
  // WINDOW_UPDATE of `bytes` for the stream (0: the connection).
  void open_window(std::int32_t id, std::int32_t bytes);
  // Writes what is queued without reading anything: a client that sends and
  // then stops reading.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Frames submitted so far, into what the next write sends, in order.
  void stage();

  // Exchanges frames until `done` holds, the connection ends or `limit`
  // passes; whether `done` held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Sends a PING and runs until its acknowledgement: the server has then
  // read every frame sent before it.
  bool sync(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // One exchange: a write of what is queued and at most one read, waiting
  // up to `wait` for either; false once the connection ended.
  bool pump(std::chrono::milliseconds wait);

  const std::map<std::int32_t, Stream>& streams() const { return streams_; }
  const Stream& stream(std::int32_t id) const { return streams_.at(id); }
  // Whether the server has closed the connection (GOAWAY or end of file).
  bool ended() const { return ended_; }
  // The last stream id of the GOAWAY received, if one was.
  std::optional<std::int32_t> goaway() const { return goaway_; }
  // Whether the server's end of file has been read.
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Stream> streams_;
  std::string out_;  // frames not yet written
  bool ended_ = false;
  bool eof_ = false;
  bool broken_ = false;  // the server's frames could not be read
  std::optional<std::int32_t> goaway_;
  int pings_acked_ = 0;
  std::size_t read_size_ = 65536;

  friend struct H2ClientCallbacks;
};

}  // namespace qm::test
