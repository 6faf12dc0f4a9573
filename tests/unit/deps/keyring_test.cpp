// libsecret against a real gnome-keyring on a private session bus
// (tests/support/with-keyring.sh).
#include <libsecret/secret.h>

#include <gtest/gtest.h>

namespace {

// A password is stored, found and cleared through libsecret's synchronous calls, under a schema
// with two string attributes. The calls identify the item by the same attribute pair, so all of
// them must agree, and the null name ends the attribute list.
const SecretSchema kSchema = {"org.quillmote.Test",
                              SECRET_SCHEMA_NONE,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};

TEST(Keyring, StoreLookupAndClear) {
  GError* error = nullptr;
  // The attributes are name and value pairs, and the final nullptr ends them.
  ASSERT_TRUE(secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, "quillmote-bot test", "s3cret value",
                                         nullptr, &error, "service", "quillmote-bot", "username", "smoke", nullptr))
      << (error ? error->message : "");

  gchar* found = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "quillmote-bot", "username",
                                             "smoke", nullptr);
  ASSERT_NE(found, nullptr) << (error ? error->message : "not found");
  EXPECT_STREQ(found, "s3cret value");
  // A password that was found belongs to the caller and is released with libsecret's own function.
  secret_password_free(found);

  EXPECT_TRUE(secret_password_clear_sync(&kSchema, nullptr, &error, "service", "quillmote-bot", "username", "smoke",
                                         nullptr));
  found = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", "quillmote-bot", "username", "smoke",
                                      nullptr);
  // After the clear, null means that nothing matches.
  EXPECT_EQ(found, nullptr);
}

}  // namespace
