#include "HideUrlCredentials.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(HideUrlCredentialsTest, UserInformationOfEveryUrlIsHiddenAndNothingElse)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"user and password", "http://user:secret@host/a", "http://***@host/a"},
        {"user only", "https://token@host:8443", "https://***@host:8443"},
        {"empty password", "http://user:@host/", "http://***@host/"},
        {"escaped characters", "http://al%40ice:p%3Ass@127.0.0.1:1/x", "http://***@127.0.0.1:1/x"},
        {"unescaped '@' in the password", "http://user:p@ss@host/x", "http://***@host/x"},
        {"inside a sentence", "cannot reach http://u:pw@10.0.0.1:9/api: Connection refused",
         "cannot reach http://***@10.0.0.1:9/api: Connection refused"},
        {"several URLs in one line", "Redirect 302 from http://a:1@h/r to ftp://b:2@g/f and https://c@k",
         "Redirect 302 from http://***@h/r to ftp://***@g/f and https://***@k"},
        {"quoted, no path", "URL 'http://user:pw@host' and \"http://u:p@h\"",
         "URL 'http://***@host' and \"http://***@h\""},
        {"at the end of a line", "HttpDownload Start http://u:p@host\nnext",
         "HttpDownload Start http://***@host\nnext"},
        {"no user information", "http://127.0.0.1:8080/files/a.zip", "http://127.0.0.1:8080/files/a.zip"},
        {"'@' in the path", "http://host/users/@me/a.zip", "http://host/users/@me/a.zip"},
        {"'@' in the query", "https://host?mail=a@b.org", "https://host?mail=a@b.org"},
        {"'@' in the fragment", "http://host#a@b", "http://host#a@b"},
        {"e-mail after a URL", "see http://host and write to a@b.org", "see http://host and write to a@b.org"},
        {"e-mail without a URL", "write to a@b.org", "write to a@b.org"},
        {"path with '@' and ':'", "/tmp/Velmora/a:b@c.zip", "/tmp/Velmora/a:b@c.zip"},
        {"empty user information", "http://@host/", "http://@host/"},
        {"text without any URL", "Download complete (\"/tmp/Velmora/Setup.dmg\")",
         "Download complete (\"/tmp/Velmora/Setup.dmg\")"},
        {"marker at the very end", "scheme://", "scheme://"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Velmora::HideUrlCredentials(c.text), c.shown) << c.name;
}

} // namespace
