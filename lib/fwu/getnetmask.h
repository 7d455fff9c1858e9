// Netmasks of networks, from "/etc/netmasks" and the NIS map
// "netmasks.byaddr".
#pragma once

#include <cstdint>

// Reads the netmasks file (each line: network and mask, separated by white
// space, both network numbers that are normalised; '#' starts a comment)
// and then the NIS map "netmasks.byaddr" in the same form, recording each
// as (table, dotted network text, mask in network order). The load-all
// function of the "netmasks" symbol table.
void init_netmasks(const char *table);

// The file init_netmasks reads ("/etc/netmasks" by default) and whether it
// asks NIS as well (1 by default; NIS is asked only when this build has a
// NIS client and the host has a NIS domain). Tests point these elsewhere.
extern const char *fw_netmasks_file;
extern int fw_netmasks_nis;

// The netmask of an address (network order): the "netmasks" table's entry
// for the address's class network, else its class mask.
uint32_t getnetmask(uint32_t addr);
