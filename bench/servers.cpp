/*
 * Starts one server under test per call and leaves it running in the caller's Child, with its port
 * filled in. An IRC daemon gets a port picked beforehand, a fresh folder and a written
 * configuration, and counts as started once a connection to that port succeeds. The benchmark's
 * own programs choose their port themselves and report it in a "port " line. setServerPlaces has
 * to run first, since the paths, cores and error log all come from the shared g_places. The
 * resolver is started for the first ircd-hybrid and kept for later ones until stopServerHelpers.
 */
#include "servers.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

ServerPlaces g_places;
int g_started = 0; // numbers the servers' folders
// Outlives the single server: startResolver reuses it while it runs, and g_resolverAddress keeps
// the address it answered from, for each ircd-hybrid's resolv.conf.
Child g_resolver;
std::string g_resolverAddress;

// The daemons that refuse to run as root, or should not, run as nobody.
constexpr const char *kNobody = "65534";

// Binds to port 0, which makes the kernel pick an unused port, and reads the number back with
// getsockname. The socket is closed before returning because the daemon has to bind the same port
// itself.
int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Polls by connecting, as the IRC daemons send no "port " line to wait for. Each failed try adds
// 20 ms to waited, so a timeout of 15,000 allows 750 tries; time spent inside the connects is not
// counted. The server sees the successful probe as a client that comes and goes before the run.
bool waitForListener(int port, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        const int fd = connectLoopbackBlocking(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        usleep(20000);
    }
    return false;
}

// A folder of its own for each server started; the daemons, which run as
// nobody, write their PID files there.
std::string freshFolder(const char *name)
{
    // The counter is shared by all kinds, so no two starts get the same name: ngircd-1 may be
    // followed by inspircd-2.
    const std::string dir = g_places.work + "/" + name + "-" + std::to_string(++g_started);
    mkdir(dir.c_str(), 0777);
    // mkdir's mode is cut by the umask: with 022 the folder would end up 0755, and a daemon
    // running as nobody could not write there.
    chmod(dir.c_str(), 0777);
    return dir;
}

bool runningAsRoot()
{
    return geteuid() == 0;
}

// argv, run as nobody when this process is root.
std::vector<std::string> asNobody(std::vector<std::string> argv)
{
    if (!runningAsRoot())
        return argv;
    // setpriv changes the ids and then execs the rest of its arguments, so the daemon keeps the
    // pid of the process started. Changing uid and gid alone would leave root's supplementary
    // groups, hence --clear-groups.
    std::vector<std::string> wrapped = {"setpriv", std::string("--reuid=") + kNobody,
                                        std::string("--regid=") + kNobody, "--clear-groups"};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

std::string ngircdConfig(const std::string &dir, int port)
{
    // An empty include folder of its own keeps ngIRCd from falling back on its built-in one, whose
    // settings could change the run.
    const std::string include = dir + "/conf.d";
    mkdir(include.c_str(), 0755);
    const std::string path = dir + "/ngircd.conf";
    std::ofstream conf(path);
    // Zero lifts each of these limits, and for MaxPenaltyTime it turns the penalties off. The
    // timeouts of an hour keep pings out of the traffic measured.
    conf << "# Written by the Pratlin benchmark: a private ngIRCd on loopback.\n"
            "[Global]\n"
            "\tName = bench.pratlin.test\n"
            "\tInfo = Pratlin benchmark peer\n"
            "\tAdminInfo1 = Pratlin benchmark\n"
            "\tAdminInfo2 = loopback only\n"
            "\tAdminEMail = bench@localhost\n"
            "\tListen = 127.0.0.1\n"
            "\tPorts = "
         << port << "\n\tPidFile = " << dir
         << "/ngircd.pid\n"
            "\tMotdPhrase = \"bench\"\n"
            "[Limits]\n"
            "\tMaxConnections = 0\n"
            "\tMaxConnectionsIP = 0\n"
            "\tMaxJoins = 0\n"
            "\tMaxPenaltyTime = 0\n"
            "\tPingTimeout = 3600\n"
            "\tPongTimeout = 3600\n"
            "[Options]\n"
            "\tDNS = no\n"
            "\tIdent = no\n"
            "\tPAM = no\n"
            "\tIncludeDir = "
         << include << "\n";
    return path;
}

// The modules come from the unpacked package, while configuration, data, logs and PID file go to
// dir, so two servers started one after the other share none of them. The file is closed on
// return, before startInspircd hands its path to the daemon.
std::string inspircdConfig(const std::string &dir, int port)
{
    const std::string path = dir + "/inspircd.conf";
    std::ofstream conf(path);
    // Flood control off: a command rate and a penalty threshold no client
    // reaches, no fake lag; send queues far above what a run queues; no
    // lookups; limits per address and class far above the clients of a run.
    // maxtargets is at most 31 in InspIRCd 3.
    conf << "# Written by the Pratlin benchmark: a private InspIRCd on loopback.\n"
            "<server name=\"bench.pratlin.test\" description=\"Pratlin benchmark peer\" "
            "network=\"bench\">\n"
            "<admin name=\"bench\" nick=\"bench\" email=\"bench@localhost\">\n"
            "<bind address=\"127.0.0.1\" port=\""
         << port
         << "\" type=\"clients\">\n"
            "<connect name=\"main\" allow=\"*\" maxchans=\"100\" timeout=\"3600\" "
            "pingfreq=\"3600\" hardsendq=\"256M\" softsendq=\"256M\" recvq=\"1M\" "
            "threshold=\"1000000000\" commandrate=\"1000000000\" fakelag=\"no\" "
            "localmax=\"100000\" globalmax=\"100000\" maxconnwarn=\"no\" "
            "resolvehostnames=\"no\" useident=\"no\" limit=\"100000\">\n"
            "<channels users=\"100\" opers=\"100\">\n"
            "<performance netbuffersize=\"10240\" somaxconn=\"4096\" softlimit=\"100000\" "
            "clonesonconnect=\"no\" quietbursts=\"yes\">\n"
            "<security maxtargets=\"31\" announceinvites=\"none\" userstats=\"Pu\">\n"
            "<options defaultmodes=\"nt\">\n"
            "<limits maxnick=\"30\" maxchan=\"60\">\n"
            "<pid file=\""
         << dir << "/inspircd.pid\">\n<path moduledir=\"" << g_places.peers
         << "/inspircd/usr/lib/inspircd/modules\" configdir=\"" << dir << "\" datadir=\"" << dir
         << "\" logdir=\"" << dir << "\">\n";
    return path;
}

std::string hybridConfig(const std::string &dir, int port)
{
    const std::string modules = g_places.peers + "/ircd-hybrid/usr/lib/ircd-hybrid/modules";
    const std::string path = dir + "/ircd.conf";
    std::ofstream conf(path);
    // can_flood lifts the limit of lines a client may send per second;
    // the other limits are per address, class, channel and connection rate.
    conf << "/* Written by the Pratlin benchmark: a private ircd-hybrid on loopback. */\n"
            "serverinfo {\n"
            "\tname = \"bench.pratlin.test\";\n"
            "\tsid = \"0BE\";\n"
            "\tdescription = \"Pratlin benchmark peer\";\n"
            "\tnetwork_name = \"bench\";\n"
            "\tnetwork_description = \"bench\";\n"
            "\thub = no;\n"
            "\tdefault_max_clients = 100000;\n"
            "\tmax_nick_length = 30;\n"
            "};\n"
            "admin { name = \"bench\"; description = \"bench\"; email = \"<bench@localhost>\"; };\n"
            "class {\n"
            "\tname = \"users\";\n"
            "\tping_time = 1 hour;\n"
            "\tnumber_per_ip_local = 100000;\n"
            "\tnumber_per_ip_global = 100000;\n"
            "\tmax_number = 100000;\n"
            "\tcidr_bitlen_ipv4 = 32;\n"
            "\tnumber_per_cidr = 100000;\n"
            "\tsendq = 256 megabytes;\n"
            "\trecvq = 1 megabyte;\n"
            "\tmax_channels = 100;\n"
            "};\n"
            "listen { host = \"127.0.0.1\"; port = "
         << port
         << "; };\n"
            "auth { user = \"*@*\"; class = \"users\"; flags = exceed_limit, can_flood, no_tilde; "
            "};\n"
            "channel { max_channels = 100; default_join_flood_count = 0; "
            "default_join_flood_time = 0 seconds; };\n"
            "general {\n"
            "\tdisable_auth = yes;\n"
            "\tdefault_floodcount = 0;\n"
            "\tdefault_floodtime = 0 seconds;\n"
            "\tanti_nick_flood = no;\n"
            "\tanti_spam_exit_message_time = 0 seconds;\n"
            "\tno_oper_flood = yes;\n"
            "\tmax_targets = 100;\n"
            "\tthrottle_count = 0;\n"
            "\tthrottle_time = 0 seconds;\n"
            "\tping_cookie = no;\n"
            "\tshort_motd = yes;\n"
            "\tinvisible_on_connect = no;\n"
            "};\n"
            "modules {\n\tpath = \""
         << modules << "\";\n\tpath = \"" << modules << "/autoload\";\n};\n";
    return path;
}

// ircd-hybrid looks up the name of every client, and asks the nameservers of
// /etc/resolv.conf. Ours answers "no such name" at once, from an address of
// loopback that nothing else uses.
bool startResolver(std::string &error)
{
    if (g_resolver.running())
        return true;
    for (int last = 1; last <= 9; ++last) {
        const std::string address = "127.83.0." + std::to_string(last);
        if (!g_resolver.start({g_places.bin + "/pratlin-bench-dns", address}, g_places.helperCpus,
                              {}, g_places.errorLog))
            break;
        bool ok = false;
        g_resolver.waitFor("ready", 3000, ok);
        if (ok) {
            g_resolverAddress = address;
            return true;
        }
        g_resolver.stop();
    }
    error = "no resolver for ircd-hybrid (port 53 on loopback needs root)";
    return false;
}

// Wraps s in single quotes for sh, where only the quote itself needs care: each one closes the
// quoting, adds an escaped quote and opens it again, so it's becomes 'it'\''s'. An empty string
// gives '', which is still one argument.
std::string quoted(const std::string &s)
{
    std::string out = "'";
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool startHybrid(Child &child, int port, std::string &error)
{
    if (!runningAsRoot()) {
        error = "ircd-hybrid needs root: a private mount namespace and a resolver";
        return false;
    }
    const std::string root = g_places.peers + "/ircd-hybrid";
    if (access((root + "/usr/sbin/ircd-hybrid").c_str(), X_OK) != 0) {
        error = "ircd-hybrid is not unpacked in " + g_places.peers;
        return false;
    }
    // Has to come before resolv.conf is written, as the address is known only once a resolver has
    // answered.
    if (!startResolver(error))
        return false;
    const std::string dir = freshFolder("ircd-hybrid");
    const std::string conf = hybridConfig(dir, port);
    std::ofstream(dir + "/resolv.conf") << "nameserver " << g_resolverAddress << "\n";
    // The daemon reads this file as nobody, so its read permission must not depend on this
    // process's umask.
    chmod((dir + "/resolv.conf").c_str(), 0644);
    // The daemon reads its modules from the folder it was built for and its
    // nameservers from /etc/resolv.conf, so it gets both in a mount
    // namespace of its own: our unpacked package laid over /usr/lib, our
    // resolv.conf over the system's. Nothing outside the namespace changes.
    std::string script = "set -e; mount -t overlay pratlin-bench -o ro,lowerdir=" + quoted(root)
        + "/usr/lib:/usr/lib /usr/lib; mount --bind " + quoted(dir + "/resolv.conf")
        + " /etc/resolv.conf; exec";
    // asNobody is applied inside the script, after the mounts, because mounting needs root and the
    // daemon should not have it. Quoting each argument keeps a path with a space in one word. The
    // exec before them replaces the shell, so no sh is left between the Child and the daemon.
    for (const std::string &a :
         asNobody({root + "/usr/sbin/ircd-hybrid", "-foreground", "-configfile", conf, "-pidfile",
                   dir + "/ircd.pid", "-logfile", dir + "/ircd.log", "-klinefile", dir + "/k.db",
                   "-dlinefile", dir + "/d.db", "-xlinefile", dir + "/x.db", "-resvfile",
                   dir + "/r.db"})) {
        script += ' ';
        script += quoted(a);
    }
    // Private propagation is what keeps the mounts from reaching the host's namespace. A failed
    // mount ends the script through set -e, and startServer then notices that nothing listens on
    // the port.
    if (!child.start({"unshare", "--mount", "--propagation", "private", "sh", "-c", script},
                     g_places.serverCpus, {}, g_places.errorLog, false)) {
        error = "cannot start ircd-hybrid";
        return false;
    }
    return true;
}

bool startInspircd(Child &child, int port, std::string &error)
{
    const std::string binary = g_places.peers + "/inspircd/usr/sbin/inspircd";
    if (access(binary.c_str(), X_OK) != 0) {
        error = "InspIRCd is not unpacked in " + g_places.peers;
        return false;
    }
    const std::string dir = freshFolder("inspircd");
    const std::string conf = inspircdConfig(dir, port);
    // With --nofork the daemon stays in the process that child started; one that went to the
    // background would leave child holding a process that has ended.
    if (!child.start(asNobody({binary, "--nofork", "--config=" + conf}), g_places.serverCpus, {},
                     g_places.errorLog, false)) {
        error = "cannot start InspIRCd";
        return false;
    }
    return true;
}

// The program of a kind that is ours: the server window, or a bare relay.
std::string programOf(Kind kind)
{
    // The IRC kinds never get here, as startServer sends them elsewhere. A new kind of our own
    // runs the plain relay until it has a case.
    switch (kind) {
    case Kind::Pratlin:
        return "/pratlin-bench-server";
    case Kind::ThreadedBare:
        return "/pratlin-bench-relay-threads";
    default:
        return "/pratlin-bench-relay";
    }
}

// One of our programs, run through runOn (on a host of a netlab) if given.
bool startOurs(Kind kind, const std::vector<std::string> &runOn, Child &child, int &port,
               std::string &error)
{
    const std::string program = g_places.bin + programOf(kind);
    // runOn is a command prefix, so the program becomes its last argument; when it is empty the
    // program runs directly.
    std::vector<std::string> argv = runOn;
    argv.push_back(program);
    std::vector<std::string> env;
    // The server window is a Qt program, and the offscreen platform lets it run without a display.
    if (kind == Kind::Pratlin)
        env.push_back("QT_QPA_PLATFORM=offscreen");
    if (!child.start(argv, g_places.serverCpus, env, g_places.errorLog)) {
        error = "cannot start " + program;
        return false;
    }
    bool ok = false;
    const std::string line = child.waitFor("port ", 20000, ok);
    // The 5 skips "port ", so "port 40123" gives 40123. atoi gives 0 for text that is no number,
    // which the next check treats like a timeout.
    port = ok ? std::atoi(line.c_str() + 5) : 0;
    if (port <= 0) {
        error = std::string(kindName(kind)) + " did not start";
        child.stop();
        return false;
    }
    return true;
}

} // namespace

void setServerPlaces(const ServerPlaces &places)
{
    g_places = places;
}

// Belongs after the last ircd-hybrid has stopped, since a running one still sends its lookups to
// this resolver.
void stopServerHelpers()
{
    g_resolver.stop();
}

// Callers have to go by the return value: after a failed start of an IRC daemon, port still holds
// the number that was picked.
bool startServer(Kind kind, Child &child, int &port, std::string &error)
{
    if (isIrc(kind)) {
        port = freeLoopbackPort();
        bool started = false;
        if (kind == Kind::Ngircd) {
            const std::string conf = ngircdConfig(freshFolder("ngircd"), port);
            // -n keeps ngIRCd in the foreground. It is named without a path, unlike the other two
            // daemons, which are taken from the packages under g_places.peers.
            started = child.start({"ngircd", "-n", "-f", conf}, g_places.serverCpus, {},
                                  g_places.errorLog, false);
            if (!started)
                error = "cannot start ngircd";
        } else if (kind == Kind::Inspircd) {
            started = startInspircd(child, port, error);
        } else {
            started = startHybrid(child, port, error);
        }
        if (!started)
            return false;
        if (!waitForListener(port, 15000)) {
            error = std::string(kindName(kind)) + " did not listen (see servers.log)";
            child.stop();
            return false;
        }
        return true;
    }
    // No listener check is needed here, because startOurs returns true only after the program has
    // reported its port.
    return startOurs(kind, {}, child, port, error);
}

bool startPratlinOn(const std::vector<std::string> &runOn, Child &child, int &port,
                    std::string &error)
{
    return startOurs(Kind::Pratlin, runOn, child, port, error);
}
