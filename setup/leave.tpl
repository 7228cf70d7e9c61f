-Subject: You have left %%list_name%%
You are no longer a member of the list %%list_address%%.

To join again, send a message with the word "join" to
%%list_request_address%%.
