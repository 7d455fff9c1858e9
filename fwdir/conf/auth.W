# Rule base of the example site with authentication: staff members
# authenticate to the gateway's servers for Telnet, FTP and HTTP; the
# administrators' workstations are let through to the LAN after client
# authentication; the mail server relays to anyone but the LAN.
(
	:rule (
		:src (
			: staff
		)
		:dst (
			: Any
		)
		:services (
			: telnet
			: ftp
			: http
		)
		:action (
			: UserAuth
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
			: admins
		)
		:dst (
			: lan
		)
		:services (
			: ssh
		)
		:action (
			: ClientAuth
		)
		:track (
			: Account
		)
		:install (
			: Gateways
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: mailhost
		)
		:dst (
			: internal-nets
		)
		:dst_negate (true)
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
			: dmz-servers
		)
		:services (
			: echo-request
			: ntp
		)
		:action (
			: accept
		)
		:track (
			: None
		)
		:install (
			: fw-gw
		)
		:ruletype (standard)
	)
	:rule (
		:src (
			: lan
		)
		:dst (
			: Any
		)
		:services (
			: telnet
			: x11
		)
		:services_negate (true)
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
			: Any
		)
		:dst (
			: Any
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
			: Gateways
		)
		:ruletype (standard)
	)
)
