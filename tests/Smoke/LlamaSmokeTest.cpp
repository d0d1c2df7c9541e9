/*
 * Loads a vocabulary without model weights and checks that a text mixing English and Chinese comes
 * back unchanged after tokenizing.
 */
#include <gtest/gtest.h>
#include <llama.h>

#include <string>
#include <vector>

TEST(LlamaSmoke, TokenizesWithTheQwen2Vocabulary) {
  llama_backend_init();
  llama_model_params params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(QWEN2_VOCAB, params);
  ASSERT_NE(model, nullptr);
  const llama_vocab* vocab = llama_model_get_vocab(model);
  ASSERT_NE(vocab, nullptr);
  EXPECT_GT(llama_vocab_n_tokens(vocab), 150000);

  const std::string text = "Hello from the glasses, 你好";
  std::vector<llama_token> tokens(64);
  // No special tokens are added, as they would show up in the text put back together. A negative
  // result would mean that 64 slots were too few.
  int n = llama_tokenize(vocab, text.data(), static_cast<int32_t>(text.size()), tokens.data(),
                         static_cast<int32_t>(tokens.size()), false, true);
  ASSERT_GT(n, 3);
  tokens.resize(static_cast<std::size_t>(n));

  std::string back;
  for (llama_token t : tokens) {
    char buf[64];
    int len = llama_token_to_piece(vocab, t, buf, sizeof buf, 0, true);
    ASSERT_GE(len, 0);
    // Pieces carry no terminating zero, so the returned length decides what is appended.
    back.append(buf, static_cast<std::size_t>(len));
  }
  EXPECT_EQ(back, text);
  llama_model_free(model);
  llama_backend_free();
}
