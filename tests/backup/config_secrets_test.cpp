// Secrets masked in configuration texts: each form of secret line once, and
// lines that look alike but hold none.
#include "backup/config_secrets.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

// One row of the table below: an input line and what mask_config_secrets must turn it into.
struct Case {
  const char* line;
  // A null here is resolved at the check, which then compares with line itself, so rows of the
  // second group need not spell out their text twice.
  const char* masked;  // the same text: the line holds no secret
};

// Each secret becomes "<removed>" while every word around it stays, including leading spaces, the
// type digit before it and words after it: "username admin password 5 $5$KOMJ$7aJ7 role
// network-admin" keeps " role network-admin". In "username secret password 0 two words" the masked
// value runs to the end of the line, so both words go, while the user name "secret" is left alone.
TEST(ConfigSecrets, EachSecretFormIsMaskedAndTheRestOfItsLineKept) {
  // The first group has one form per keyword (enable, username, snmp-server, tacacs-server,
  // radius-server, crypto isakmp, ppp, wpa-psk, pre-shared-key, key-string, ospf, ntp, neighbor).
  // An SNMPv3 user line holds two secrets, after auth and after priv, and both go. The second
  // group holds the same words inside other words or other commands, plus the empty line.
  const Case cases[] = {
      {"enable secret 9 $9$abc", "enable secret 9 <removed>"},
      {"enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m0", "enable secret 5 <removed>"},
      {"enable secret 8 $8$dsYGNam3K1SIJO$7nv", "enable secret 8 <removed>"},
      {"enable secret level 15 5 $1$x", "enable secret level 15 5 <removed>"},
      {"enable password 7 0822455D0A16", "enable password 7 <removed>"},
      {"enable password 0 cisco", "enable password 0 <removed>"},
      {"enable password cisco", "enable password <removed>"},
      {"username admin privilege 15 secret 9 "
       "$9$nhEmQVczB7dqsO$X.HsgL6x1il0RxkOSSvyQYwucySCt7qFm4v7pqCxkKM",
       "username admin privilege 15 secret 9 <removed>"},
      {"username ops password 7 094F471A1A0A", "username ops password 7 <removed>"},
      {"username secret password 0 two words", "username secret password 0 <removed>"},
      {"username admin password 5 $5$KOMJ$7aJ7 role network-admin",
       "username admin password 5 <removed> role network-admin"},
      {" password 7 060506324F41", " password 7 <removed>"},
      {"snmp-server community s3cr3t RO 10", "snmp-server community <removed> RO 10"},
      {"snmp-server community private group network-admin",
       "snmp-server community <removed> group network-admin"},
      {"snmp-server host 192.0.2.9 version 2c tr4ps udp-port 162",
       "snmp-server host 192.0.2.9 version 2c <removed> udp-port 162"},
      {"snmp-server host 192.0.2.9 traps version 2c tr4ps",
       "snmp-server host 192.0.2.9 traps version 2c <removed>"},
      {"snmp-server host 192.0.2.9 tr4ps", "snmp-server host 192.0.2.9 <removed>"},
      {"snmp-server user mon grp v3 auth sha Auth-Pa55 priv aes 128 Priv-Pa55",
       "snmp-server user mon grp v3 auth sha <removed> priv aes 128 <removed>"},
      {"snmp-server user mon grp v3 auth md5 Auth-Pa55 priv des Priv-Pa55 access 5",
       "snmp-server user mon grp v3 auth md5 <removed> priv des <removed> access 5"},
      {"snmp-server user admin network-admin auth md5 0x1a2b priv aes-128 0x3c4d localizedkey",
       "snmp-server user admin network-admin auth md5 <removed> priv aes-128 <removed> "
       "localizedkey"},
      {"snmp-server user mon grp v3 auth sha Auth-Pa55",
       "snmp-server user mon grp v3 auth sha <removed>"},
      {"tacacs-server host 192.0.2.5 key 7 0822455D0A16",
       "tacacs-server host 192.0.2.5 key 7 <removed>"},
      {"tacacs-server key T4cacs", "tacacs-server key <removed>"},
      {"radius-server key 7 02050D480809", "radius-server key 7 <removed>"},
      {"radius-server host 192.0.2.6 auth-port 1812 acct-port 1813 key R4dius",
       "radius-server host 192.0.2.6 auth-port 1812 acct-port 1813 key <removed>"},
      {"tacacs-server host 192.0.2.5 key 7 \"fewhg12\"",
       "tacacs-server host 192.0.2.5 key 7 \"<removed>\""},
      {"key 7 \"fewhg12\"", "key 7 \"<removed>\""},
      {"crypto isakmp key Vpn-K3y address 192.0.2.7",
       "crypto isakmp key <removed> address 192.0.2.7"},
      {"crypto isakmp key 6 Vpn-K3y address 192.0.2.7 no-xauth",
       "crypto isakmp key 6 <removed> address 192.0.2.7 no-xauth"},
      {" ppp chap password 7 01100F175804", " ppp chap password 7 <removed>"},
      {" ppp pap sent-username isp password 0 Pap-Pa55",
       " ppp pap sent-username isp password 0 <removed>"},
      {" wpa-psk ascii 0 Wifi-Pa55", " wpa-psk ascii 0 <removed>"},
      {" wpa-psk hex 7 0A1B2C3D", " wpa-psk hex 7 <removed>"},
      {" pre-shared-key address 192.0.2.8 key Ike-K3y",
       " pre-shared-key address 192.0.2.8 key <removed>"},
      {"  pre-shared-key local Ike-K3y", "  pre-shared-key local <removed>"},
      {" pre-shared-key 6 Ike-K3y", " pre-shared-key 6 <removed>"},
      {"  key-string 7 104D000A0618", "  key-string 7 <removed>"},
      {" ip ospf message-digest-key 1 md5 7 0822455D0A16",
       " ip ospf message-digest-key 1 md5 7 <removed>"},
      {" ip ospf authentication-key 7 0822455D0A16", " ip ospf authentication-key 7 <removed>"},
      {"ntp authentication-key 1 md5 Ntp-K3y 7", "ntp authentication-key 1 md5 <removed> 7"},
      {" neighbor 192.0.2.1 password 7 0822455D0A16", " neighbor 192.0.2.1 password 7 <removed>"},
      // Lines that hold no secret stay as they are.
      {" description password reset port", nullptr},
      {"service password-encryption", nullptr},
      {"no service password-encryption", nullptr},
      {"snmp-server location x", nullptr},
      {"snmp-server contact noc@example.net", nullptr},
      {"snmp-server enable traps snmp authentication", nullptr},
      {"tacacs-server directed-request", nullptr},
      {"radius-server dead-criteria time 5 tries 3", nullptr},
      {"key chain ROUTING", nullptr},
      {" key 1", nullptr},
      {"crypto key generate rsa modulus 2048", nullptr},
      {"password encryption aes", nullptr},
      {"aaa authentication login default group tacacs+ local", nullptr},
      {"hostname enable-secret-lab", nullptr},
      {"", nullptr},
  };
  // Each row goes through mask_config_secrets on its own, so every line here is masked with no
  // block around it.
  for (const Case& c : cases) {
    // The input line is streamed into the failure message, so a failing row names itself among the
    // many.
    EXPECT_EQ(mask_config_secrets(c.line), c.masked ? c.masked : c.line) << c.line;
  }
}

// A bare " key" line counts as a secret only under a "tacacs server" or "radius server" header.
// Under "key chain EIGRP" the line " key 1" stays, while the "key-string" below it is masked as it
// is anywhere.
TEST(ConfigSecrets, KeyLinesAreSecretOnlyInsideServerBlocksAndLineEndsStay) {
  const std::string config =
      "!\r\n"
      "tacacs server TAC1\r\n"
      " address ipv4 192.0.2.5\r\n"
      " key 7 0822455D0A16\r\n"
      "radius server RAD1\r\n"
      " key R4dius-K3y\r\n"
      "key chain EIGRP\r\n"
      " key 1\r\n"
      "  key-string Chain-K3y\r\n"
      "end";
  // Every "\r\n" comes back as it was, and "end", which has no line ending, gets none added.
  EXPECT_EQ(mask_config_secrets(config),
            "!\r\n"
            "tacacs server TAC1\r\n"
            " address ipv4 192.0.2.5\r\n"
            " key 7 <removed>\r\n"
            "radius server RAD1\r\n"
            " key <removed>\r\n"
            "key chain EIGRP\r\n"
            " key 1\r\n"
            "  key-string <removed>\r\n"
            "end");
  // An empty line at the end survives: both newlines after "hostname a" stay.
  EXPECT_EQ(mask_config_secrets("hostname a\n\n"), "hostname a\n\n");
}

}  // namespace
}  // namespace quelmo
