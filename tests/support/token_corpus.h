// Texts for checking token counts against the reference encoder: prose, code,
// emoji, CJK and other scripts, long runs of white space, special-token
// markers, and seeded random mixes of the pieces the split patterns treat
// differently. Shared by the comparison test and the benchmark.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {

inline std::vector<std::string> token_corpus() {
  std::vector<std::string> c = {
      "",
      "Hello, world!",
      "The quick brown fox jumps over the lazy dog. Meanwhile, the budget manager estimates every "
      "prompt before it is sent, so that a request that would overrun the daily limit is refused early.",
      "I'm sure you're right; they've said it'll be fine. DON'T SHOUT, I'LL WAIT. He'd've known. "
      "Rock'n'roll's back, isn'T it? O'Neil'S car.",
      "HTTPServerError XMLHttpRequest iPhone McDonald's ÉCOLE naïve café façade ǅemal ʰa",
      "#include <vector>\n\nint main(int argc, char** argv) {\n    std::vector<int> v{1, 2, 3};\n"
      "    for (auto& x : v) {\n\tx *= 2;  // double\n    }\n    return v.size() > 2 ? 0 : 1;\n}\n",
      "def fib(n):\n    \"\"\"Return the n-th number.\"\"\"\n    if n < 2:\n        return n\n\n\n"
      "        \n    return fib(n - 1) + fib(n - 2)\n\nprint([fib(i) for i in range(10)])\r\n",
      R"({"model": "gpt-4.1-mini", "messages": [{"role": "user", "content": "hi"}], "n": 1, "x": null})",
      "https://example.com/path/to/resource?query=a%20b&lang=en#frag /usr/local/bin/ C:\\Windows\\System32",
      "Numbers: 1234567890 3.14159 1,000,000 0x1F 2024-05-13 12:30:45 ½ Ⅻ ٣٤٥ 一二三",
      "👋🏽 hello 🇩🇪🇯🇵 family 👨‍👩‍👧‍👦 ❤️‍🔥 🤖✨🎉 :-) ¯\\_(ツ)_/¯",
      "我们今天去公园散步，天气非常好。东京は日本の首都です。ひらがなとカタカナ。안녕하세요 세계!",
      "Привет, мир! Γειά σου Κόσμε. مرحبا بالعالم. नमस्ते दुनिया। สวัสดีชาวโลก שלום עולם",
      "e\u0301 Z\u0324\u0354\u0367\u0311\u0313a\u0308\u0356\u032d\u0308\u0307l\u036e\u0312\u036b o\u0303\u0303\u0303",
      "a\u00a0b\u3000c\u0085d\u2028e  \u2003 f\u200a\u200ag \u205f\u202fh\u1680i\vj\fk l\u180em \u180e\u180e  n",
      "\t \t  \n\n   \r\n\r\n\r\r  \n \n\t\tend   ",
      "<|endoftext|>",
      "Hello<|endoftext|>world",
      "<|endofprompt|> <|fim_prefix|>x<|fim_middle|>y<|fim_suffix|>",
      "<|endoftext|><|endoftext|>   <|endoftext|>   ",
      "almost special: <|endoftext <|endoftext| <| endoftext |> <|ENDOFTEXT|>",
      "Ends with spaces before a marker    <|endoftext|>    and after",
  };

  // Long runs, built piecewise (g++ 12 misreads chains of string + string).
  auto runs = [&c](std::initializer_list<std::pair<std::size_t, const char*>> parts) {
    std::string s;
    for (const auto& [n, piece] : parts) {
      for (std::size_t i = 0; i < n; ++i) s += piece;
    }
    c.push_back(std::move(s));
  };
  runs({{1, "a"}, {200, " "}, {1, "b"}});
  runs({{1000, " "}});
  runs({{3000, " "}, {1, "\n"}, {17, " "}, {1, "x"}});
  runs({{500, "a"}});
  runs({{300, "7"}});
  runs({{120, "!"}, {90, "-"}, {1, "/"}, {40, "="}});

  // A long base64-like run: a single piece that takes the long merge path.
  std::string blob;
  std::uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 6000; ++i) blob += kB64[next() % 64];
  c.push_back(blob);

  // Seeded mixes of the fragments where the patterns' alternatives meet.
  static const char* const kPieces[] = {
      "a", "Z", "word", "Word", "WORD", "'s", "'S", "'ll", "'LL", "'", " ", "  ", "   ", "\n", "\r\n", "\r",
      "\t", "1", "23", "4567", "é", "É", "日本", "한", "👍", "👨‍👩‍👧", "\u200d", "<|endoftext|>", "<|endofprompt|>",
      "<|", "|>", "ſ", "\u0085", "\u00a0", "\u3000", "!", "?!", ".", "/", "//", "-", "_", "ǅ", "ʰ", "\u0301",
      "Ⅻ", "½", "$", "€", "©", "\u2028", "\u180e", "\u00ad", "\uFEFF", "\u0600", "\xF0\x9F\x8F\xBF", "\xE2\x80\x8B",
  };
  constexpr std::size_t kCount = sizeof(kPieces) / sizeof(kPieces[0]);
  for (int i = 0; i < 400; ++i) {
    std::string s;
    const int len = 1 + static_cast<int>(next() % 60);
    for (int j = 0; j < len; ++j) s += kPieces[next() % kCount];
    c.push_back(std::move(s));
  }
  return c;
}

}  // namespace qm::test
