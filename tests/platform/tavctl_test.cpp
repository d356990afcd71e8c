// Runs the built tool, which lies beside this test.
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

class Tavctl : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(run("key new --private my.pem --public my.pub"), 0) << read("output"); }
    // Runs it in the test's directory; gives its exit status, -1 when it did not exit by itself.
    int run(const std::string &arguments) {
        const std::string tool = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tavctl";
        const int status =
            std::system(("cd " + dir / "." + " && " + tool + " " + arguments + " >output 2>&1").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string read(const char *name) {
        std::ifstream file(dir / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), {}};
    }
    const TempDir dir;
};

TEST_F(Tavctl, MakesAPairAndNeverReplacesIt) {
    struct stat info {};
    EXPECT_TRUE(stat((dir / "my.pem").c_str(), &info) == 0 && (info.st_mode & 0777) == 0600);
    const std::string secret = read("my.pem"), open = read("my.pub");
    EXPECT_TRUE(secret.starts_with("-----BEGIN PRIVATE KEY-----\n") && open.size() == 451);
    EXPECT_EQ(run("key new --private my.pem --public other.pub"), 1);
    std::filesystem::remove(dir / "my.pub");
    EXPECT_EQ(run("key new --if-missing --private my.pem --public my.pub"), 0) << read("output");
    EXPECT_TRUE(read("my.pem") == secret && read("my.pub") == open);
    EXPECT_EQ(read("other.pub"), "");
    EXPECT_EQ(run("key check --public my.pub"), 0);
    EXPECT_EQ(run("key check --public my.pem"), 1) << "a private half is no public key";
}

TEST_F(Tavctl, VerifiesWhatItSignsAndNoticesEveryChange) {
    EXPECT_EQ(run("allowlist sign --key my.pem --out new/config alpha beta"), 0) << read("output");
    EXPECT_EQ(run("allowlist verify --key my.pub --dir new/config beta alpha"), 0) << read("output");
    EXPECT_EQ(run("allowlist verify --key=my.pub --dir=new/config alpha Beta"), 1);
    EXPECT_TRUE(read("output").ends_with("alpha: allowed\nBeta: NOT in the list\n"));
    dir.write("list", "{\"linux\":[1],  \"other\":{}}");
    EXPECT_EQ(run("allowlist sign --key my.pem --list list --out out"), 0) << read("output");
    EXPECT_TRUE(read("out/linux.json") == read("list") && read("out/linux_sign.json").size() == 344);
    EXPECT_EQ(run("key new --private foreign.pem --public foreign.pub"), 0);
    EXPECT_EQ(run("allowlist verify --key foreign.pub --dir out"), 1);
    for (const char *file : {"out/linux.json", "out/linux_sign.json"}) {
        const std::string good = read(file), other = good[10] == '2' ? "3" : "2";
        dir.write(file, good.substr(0, 10) + other + good.substr(11)); // still a list
        EXPECT_EQ(run("allowlist verify --key my.pub --dir out"), 1) << file;
        dir.write(file, good);
        EXPECT_EQ(run("allowlist verify --key my.pub --dir out"), 0) << file;
    }
}

TEST_F(Tavctl, TellsWrongUsageFromFailure) {
    for (const char *wrong : {"", "allowlist", "allowlist forge", "allowlist sign --key my.pem",
                              "allowlist sign --key my.pem --list my.pub alpha",
                              "allowlist sign --key my.pem bin/alpha", "allowlist sign alpha --key",
                              "allowlist sign alpha --key=", "allowlist verify --key my.pub --dir . --force",
                              "key check --public my.pub --public my.pub"})
        EXPECT_TRUE(run(wrong) == 2 && read("output") != "") << wrong;
    for (const char *failing :
         {"allowlist sign --key my.pub alpha", "allowlist verify --key my.pub --dir missing"})
        EXPECT_TRUE(run(failing) == 1 && read("output") != "") << failing;
    for (const char *help : {"--help", "allowlist sign --help"})
        EXPECT_TRUE(run(help) == 0 && read("output") != "") << help;
    EXPECT_EQ(read("linux.json"), "") << "a refused command leaves nothing";
}

} // namespace
