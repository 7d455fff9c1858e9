# Rule base of the example site: the gateway fw-gw protects the LAN and a
# DMZ with web, mail and DNS servers; the database host runs its own filter.
(
	:rule (
		:src (
			: Any
		)
		:dst (
			: fw-gw
		)
		:services (
			: Any
		)
		:action (
			: drop
		)
		:track (
			: Alert
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: Any
		)
		:dst (
			: web
		)
		:services (
			: web-services
		)
		:action (
			: accept
		)
		:track (
			: Short
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: Any
		)
		:dst (
			: mailhost
		)
		:services (
			: smtp
		)
		:action (
			: accept
		)
		:track (
			: Short
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: Any
		)
		:dst (
			: nameserver
		)
		:services (
			: domain-udp
			: domain-tcp
		)
		:action (
			: accept
		)
		:track (
			: None
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: nameserver
		)
		:dst (
			: isp-ns
		)
		:services (
			: domain-udp
		)
		:action (
			: accept
		)
		:track (
			: None
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: internal-nets
		)
		:dst (
			: dmz-servers
		)
		:services (
			: ssh
			: echo-request
		)
		:action (
			: accept
		)
		:track (
			: Long
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: lan
		)
		:src_negate (true)
		:dst (
			: db-host
		)
		:services (
			: Any
		)
		:action (
			: reject
		)
		:track (
			: Mail
		)
		:install (
			: Dst
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: admin-pc
		)
		:dst (
			: db-host
		)
		:services (
			: ssh
			: nfs
		)
		:action (
			: accept
		)
		:track (
			: Account
		)
		:install (
			: db-host
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: lan
		)
		:dst (
			: internal-nets
		)
		:dst_negate (true)
		:services (
			: x11
		)
		:services_negate (true)
		:action (
			: accept
		)
		:track (
			: Short
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: Any
		)
		:dst (
			: Any
		)
		:services (
			: Any
		)
		:action (
			: drop
		)
		:track (
			: Long
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
)
