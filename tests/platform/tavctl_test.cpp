// Runs the built tool, which lies beside this test.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

class Tavctl : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavctl.XXXXXX";
        dir_ = mkdtemp(pattern);
        ASSERT_EQ(run("key new --private my.pem --public my.pub"), 0) << output();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs it in the test's directory; gives its exit status, -1 when it did not exit by itself.
    int run(const std::string &arguments) {
        const fs::path tool = fs::read_symlink("/proc/self/exe").parent_path() / "tavctl";
        const std::string command =
            "cd " + dir_.string() + " && " + tool.string() + " " + arguments + " >output 2>&1";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output() { return slurp(dir_ / "output"); }
    void write(const std::string &name, const std::string &text) { std::ofstream(dir_ / name) << text; }

    fs::path dir_;
};

TEST_F(Tavctl, MakesAPairAndNeverReplacesIt) {
    struct stat info {};
    ASSERT_EQ(stat((dir_ / "my.pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string secret = slurp(dir_ / "my.pem");
    EXPECT_TRUE(secret.starts_with("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_EQ(slurp(dir_ / "my.pub").size(), 451u);
    EXPECT_EQ(run("key new --private my.pem --public other.pub"), 1);
    EXPECT_EQ(run("key new --if-missing --private my.pem --public my.pub"), 0);
    EXPECT_EQ(slurp(dir_ / "my.pem"), secret);
    EXPECT_FALSE(fs::exists(dir_ / "other.pub"));
    EXPECT_EQ(run("key check --public my.pub"), 0);
    EXPECT_EQ(run("key check --public my.pem"), 1) << "a private half is no public key";
}

TEST_F(Tavctl, SignsNamesThatItVerifies) {
    ASSERT_EQ(run("allowlist sign --key my.pem --out new/config alpha beta"), 0) << output();
    EXPECT_EQ(slurp(dir_ / "new/config/linux_sign.json").size(), 344u);
    EXPECT_EQ(run("allowlist verify --key my.pub --dir new/config beta alpha"), 0) << output();
    EXPECT_EQ(run("allowlist verify --key=my.pub --dir=new/config alpha Beta"), 1);
    EXPECT_NE(output().find("alpha: allowed"), std::string::npos);
    EXPECT_NE(output().find("Beta: NOT in the list"), std::string::npos);
}

TEST_F(Tavctl, SignsAListAsItIsAndNoticesEveryChange) {
    const std::string list = "{\"linux\":[1],  \"other\":{}}";
    write("list", list);
    ASSERT_EQ(run("allowlist sign --key my.pem --list list --out out"), 0) << output();
    EXPECT_EQ(slurp(dir_ / "out/linux.json"), list);
    EXPECT_EQ(run("allowlist verify --key my.pub --dir out"), 0) << output();

    ASSERT_EQ(run("key new --private foreign.pem --public foreign.pub"), 0);
    EXPECT_EQ(run("allowlist verify --key foreign.pub --dir out"), 1);
    for (const char *file : {"out/linux.json", "out/linux_sign.json"}) {
        const std::string good = slurp(dir_ / file);
        std::string bad = good;
        bad[5] = bad[5] == 'A' ? 'B' : 'A';
        write(file, bad);
        EXPECT_EQ(run("allowlist verify --key my.pub --dir out"), 1) << file;
        write(file, good);
    }
    EXPECT_EQ(run("allowlist verify --key my.pub --dir out"), 0);
}

TEST_F(Tavctl, TellsWrongUsageFromFailure) {
    const std::pair<const char *, int> cases[] = {
        {"", 2},
        {"allowlist", 2},
        {"allowlist forge", 2},
        {"allowlist sign --key my.pem", 2},
        {"allowlist sign --key my.pem --list my.pub alpha", 2},
        {"allowlist sign --key my.pem bin/alpha", 2},
        {"allowlist sign alpha --key", 2},
        {"allowlist verify --key my.pub --dir . --force", 2},
        {"key check --public my.pub --public my.pub", 2},
        {"allowlist sign --key my.pub alpha", 1},
        {"allowlist verify --key my.pub --dir missing", 1},
        {"--help", 0},
        {"allowlist sign --help", 0},
    };
    for (const auto &[arguments, status] : cases) {
        EXPECT_EQ(run(arguments), status) << arguments << ": " << output();
        EXPECT_NE(output(), "");
    }
    EXPECT_FALSE(fs::exists(dir_ / "linux.json")) << "a refused command leaves nothing";
}

} // namespace
