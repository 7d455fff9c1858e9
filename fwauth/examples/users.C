# A user database as the management station sends it to the example
# gateway fw-gw: users, a template and a key hash ("users"), the user
# groups with their members ("groups"), and the store's patch identifier.
# bob logs in with S/KEY on fw-gw: his chain of 100 passwords comes from
# the seed fw0001 and the pass phrase "bob's pass phrase"; SKEY_passwd is
# the chain's last password (position 100).
(
	:users (
		: (alice
			:type (user)
			:color (red)
			:auth_method ("Internal Password")
			:days (31)
			:fromhour (08:00)
			:tohour (18:00)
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
		)
		: (admins
			:class (SDBM)
			:type (usrgroup)
			: (bob
				:type (user)
				:color (blue)
			)
		)
	)
	:patchid (0a1b2c3d4e5f)
)
