// A throw-away PostgreSQL server from Debian's package for tests: its own directory under /tmp
// (never in the build tree), Unix socket only, trust authentication, started and stopped at will.
// initdb refuses root: as root the directory is given to the postgres user and the server's
// programs run as that user.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pgtest {

inline const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

class PgServer {
public:
    PgServer()
    {
        char tmpl[] = "/tmp/zqpgXXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (!dir) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        m_dir = dir;
        chmod(m_dir.c_str(), 0755);
        if (getuid() == 0) {
            m_as = "runuser -u postgres -- ";
            if (std::system(("chown postgres: '" + m_dir + "'").c_str()) != 0)
                ADD_FAILURE() << "can't give " << m_dir << " to postgres";
        }
        m_ok = sh(m_as + kPgBin + "initdb -D '" + m_dir + "/data' -A trust -U postgres --no-sync > '" + m_dir +
                  "/initdb.log' 2>&1");
        if (!m_ok)
            ADD_FAILURE() << "initdb failed (see " << m_dir << "/initdb.log)";
        else
            start();
    }
    ~PgServer()
    {
        if (!m_dir.empty()) {
            stop();
            std::system(("rm -rf '" + m_dir + "'").c_str());
        }
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool ok() const { return m_ok; }
    bool start()
    {
        const bool started = sh(m_as + kPgBin + "pg_ctl -D '" + m_dir + "/data' -l '" + m_dir + "/server.log' -w -o \"-k " +
                                m_dir + " -c listen_addresses= -p 55432 -c fsync=off\" start > /dev/null");
        EXPECT_TRUE(started) << "pg_ctl start failed (see " << m_dir << "/server.log)";
        return started;
    }
    bool stop()
    {
        return sh(m_as + kPgBin + "pg_ctl -D '" + m_dir + "/data' -m fast -w stop > /dev/null 2>&1");
    }
    std::string uri() const { return "postgresql:///postgres?host=" + m_dir + "&port=55432&user=postgres"; }
    // psql's unaligned, tuples-only output of one query.
    std::string query(const std::string& sql) const
    {
        const std::string out = m_dir + "/query.out";
        const std::string cmd = kPgBin + "psql -X -A -t -q -h '" + m_dir + "' -p 55432 -U postgres -d postgres -c \"" +
                                sql + "\" > '" + out + "' 2>&1";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "psql failed: " << sql;
        FILE* f = std::fopen(out.c_str(), "r");
        std::string text;
        if (f) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
                text.append(buffer, n);
            std::fclose(f);
        }
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    static bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

    std::string m_dir;
    std::string m_as;
    bool m_ok = false;
};

}  // namespace pgtest
