# A user database as the management station sends it to the example
# gateway fw-gw: users, a template and a key hash ("users"), the user
# groups with their members ("groups"), and the store's patch identifier.
# bob logs in with S/KEY on fw-gw: his chain of 100 passwords comes from
# the seed fw0001 and the pass phrase "bob's pass phrase"; SKEY_passwd is
# the chain's last password (position 100). alice logs in with an internal
# password ("alice's password", stored in crypt form), carol with her Unix
# password (the demo gives her one in a test password database) and erin
# with a token card (the PAM service conf/pam.d/fwtoken).
(
	:users (
		: (alice
			:type (user)
			:color (red)
			:auth_method ("Internal Password")
			:internal_password ("$6$LDCNXcJn/vqgFaFN$.svhXL6fREaUgr0bbktFNZfMS0CtZLzvSN8B1mO3Srxm0iGLss38Y3fRp.yMEwNyplfh5b9ke4vfQCP0pL9Qs1")
			:expiration_date (31-Dec-2035)
			:groups (
				: (staff
					:type (usrgroup)
				)
			)
		)
		: (bob
			:type (user)
			:color (blue)
			:auth_method (s/key)
			:SKEY_gateway (fw-gw)
			:SKEY_seed (fw0001)
			:SKEY_number (100)
			:SKEY_passwd ("RACE CHAT NEE COOT TERN TREK")
			:groups (
				: (staff
					:type (usrgroup)
				)
				: (admins
					:type (usrgroup)
				)
			)
		)
		: (carol
			:type (user)
			:color (green)
			:auth_method ("Unix Password")
			:days (127)
			:groups (
				: (staff
					:type (usrgroup)
				)
			)
		)
		: (erin
			:type (user)
			:color (orange)
			:auth_method (SecurID)
			:groups (
				: (admins
					:type (usrgroup)
				)
			)
		)
		: (default
			:type (template)
			:auth_method (Undefined)
		)
		: (mgmt-station
			:type (keyh)
			:hash (6d2a1f0e93b7c4d5)
		)
	)
	:groups (
		: (staff
			:class (SDBM)
			:type (usrgroup)
			: (alice
				:type (user)
				:color (red)
			)
			: (bob
				:type (user)
				:color (blue)
			)
			: (carol
				:type (user)
				:color (green)
			)
		)
		: (admins
			:class (SDBM)
			:type (usrgroup)
			: (bob
				:type (user)
				:color (blue)
			)
			: (erin
				:type (user)
				:color (orange)
			)
		)
	)
	:patchid (0a1b2c3d4e5f)
)
