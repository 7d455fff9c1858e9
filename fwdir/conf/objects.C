# Object database of the example installation: a gateway protecting a LAN
# and a DMZ with a web, mail and DNS server. Each interface of the gateway
# has anti-spoofing: le1 and le2 accept only sources of the networks behind
# them (:spoof), and the outside interface le0 every source except those
# (:antispoof (others)), so a packet from an inside address arriving from
# outside is dropped.
(
	:netobj (
		: (Any
			:type (any)
		)
		: (lan
			:type (network)
			:ipaddr (10.1.0.0)
			:netmask (255.255.0.0)
			:location (internal)
		)
		: (dmz
			:type (network)
			:ipaddr (172.16.1.0)
			:netmask (255.255.255.0)
			:location (internal)
		)
		: (fw-gw
			:type (gateway)
			:ipaddr (192.0.2.1)
			:location (internal)
			:firewall (installed)
			:host_schemes_names (
				: ("S/Key")
				: (SecurID)
				: ("Unix Password")
				: ("Internal Password")
			)
			:interfaces (
				: (le0
					:ipaddr (192.0.2.1)
					:netmask (255.255.255.0)
					:antispoof (others)
				)
				: (le1
					:ipaddr (10.1.0.1)
					:netmask (255.255.0.0)
					:spoof lan
				)
				: (le2
					:ipaddr (172.16.1.1)
					:netmask (255.255.255.0)
					:spoof dmz
				)
			)
		)
		: (db-host
			:type (host)
			:ipaddr (10.1.0.50)
			:location (internal)
			:firewall (installed)
		)
		: (web
			:type (host)
			:ipaddr (172.16.1.10)
			:location (internal)
		)
		: (mailhost
			:type (host)
			:ipaddr (172.16.1.25)
			:location (internal)
		)
		: (nameserver
			:type (host)
			:ipaddr (172.16.1.53)
			:location (internal)
		)
		: (admin-pc
			:type (host)
			:ipaddr (10.1.0.10)
			:location (internal)
		)
		: (isp-ns
			:type (host)
			:ipaddr (198.51.100.53)
			:location (external)
		)
		: (border-router
			:type (router)
			:ipaddr (192.0.2.254)
			:location (external)
		)
		: (dmz-servers
			:type (group)
			: web
			: mailhost
			: nameserver
		)
		: (internal-nets
			:type (group)
			: lan
			: dmz
		)
	)
	:servobj (
		: (ftp
			:type (tcp)
			:port (21)
		)
		: (ssh
			:type (tcp)
			:port (22)
		)
		: (telnet
			:type (tcp)
			:port (23)
		)
		: (smtp
			:type (tcp)
			:port (25)
		)
		: (domain-tcp
			:type (tcp)
			:port (53)
		)
		: (http
			:type (tcp)
			:port (80)
		)
		: (https
			:type (tcp)
			:port (443)
		)
		: (x11
			:type (tcp)
			:port (6000-6063)
		)
		: (domain-udp
			:type (udp)
			:port (53)
		)
		: (ntp
			:type (udp)
			:port (123)
		)
		: (syslog
			:type (udp)
			:port (514)
		)
		: (echo-request
			:type (icmp)
			:icmp_type (8)
		)
		: (icmp-any
			:type (icmp)
		)
		: (nfs
			:type (rpc)
			:port (100003)
		)
		: (web-services
			:type (group)
			: http
			: https
		)
	)
	:actobj (
		: (accept
			:type (accept)
		)
		: (drop
			:type (drop)
		)
		: (reject
			:type (reject)
		)
		: (UserAuth
			:type (userauth)
		)
		: (ClientAuth
			:type (clientauth)
			:sessions (2)
			:sessions_infinite (false)
			:clauth_to_hours (1)
			:clauth_to_minutes (30)
			:clauth_to_infinite (false)
		)
	)
	:trackobj (
		: (None)
		: (Short
			:format (short)
		)
		: (Long
			:format (long)
		)
		: (Account
			:format (account)
			:needruleinfo (true)
		)
		: (Alert
			:format (long)
			:alert (alert)
		)
		: (Mail
			:format (long)
			:alert (mail)
		)
	)
	:targobj (
		: (Src)
		: (Dst)
		: (Gateways)
		: (Routers)
	)
	:users (
		: (staff
			:type (usrgroup)
		)
		: (admins
			:type (usrgroup)
		)
	)
	:props (
		: (properties
			:loggrace (62)
			:tcptimeout (3600)
			:udptimeout (40)
			:ipoptslog (short)
			:gatewaydir (Inbound)
			:icmpenable (true)
			:icmpenable_p ("before last")
			:domain_udp (true)
			:domain_udp_p (first)
			:domain_tcp (false)
			:rip (false)
			:ftpdata (true)
			:ftpdata_p (first)
			:udpreply (true)
			:udpreply_p (first)
			:outgoing (false)
			:loopudp (true)
			:looptcp (true)
			:vntenable (true)
			:diagnostics-track (Alert)
		)
	)
)
